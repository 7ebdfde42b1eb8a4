#pragma once

#include "server/Store.h"

#include <memory>
#include <string>

// The one place qeld picks its store. Null with the reason in error when it cannot open.
std::unique_ptr<Store> OpenStore(const std::string& stateDir, std::string& error);
// True while the store keeps nothing across restarts (the memory store).
bool StoreIsTemporary();
