/*
 * Finds the running executable through the /proc/self/exe link, and its directory by cutting that
 * path after the last slash.
 */
#include "config/ProgramDirectory.h"

#include <climits>
#include <unistd.h>

std::string GetProgramPath()
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    // A result that fills the whole buffer may have been cut short, so it is treated as unknown,
    // the same as a failed read.
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buffer))
        return {};
    return std::string(buffer, static_cast<size_t>(n));
}

std::string GetProgramDirectory()
{
    std::string path = GetProgramPath();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    // Keeping the slash lets callers append a file name directly: "/usr/bin/app" becomes
    // "/usr/bin/".
    path.resize(slash + 1);
    return path;
}
