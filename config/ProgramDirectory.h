#pragma once

#include <string>

// Directory of the running executable, ending in "/"; empty when it cannot be told,
// so that files named from it fall back to the current directory.
std::string GetProgramDirectory();
// Full path of the running executable; empty when it cannot be told.
std::string GetProgramPath();
