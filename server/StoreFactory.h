#pragma once

#include "server/Store.h"

#include <memory>
#include <string>

// The one place qeld picks its store: SQLite in the state folder. Null with the reason in
// error when it cannot open.
std::unique_ptr<Store> OpenStore(const std::string& stateDir, std::string& error);
