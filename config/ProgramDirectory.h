#pragma once

#include <string>

// Directory of the running executable, ending in "/"; empty when it cannot be told,
// so that files named from it fall back to the current directory.
std::string GetProgramDirectory();
