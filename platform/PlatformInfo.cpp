/*
 * Reads the kernel version from uname and tells whether systemd runs by checking if its marker
 * path is a directory.
 */
#include "platform/PlatformInfo.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <sys/utsname.h>

const PlatformInfo& PlatformInfo::Get()
{
    static const PlatformInfo info = Detect();
    return info;
}

PlatformInfo PlatformInfo::Detect(const std::string& systemdMarker)
{
    PlatformInfo info;
    utsname name{};
    if (uname(&name) != 0)
        return info;
    if (std::sscanf(name.release, "%d.%d", &info.major, &info.minor) != 2)
        info.major = info.minor = 0;
    struct stat st
    {
    };
    // A marker that exists but is not a directory, or is missing, means without systemd. Any other
    // stat error leaves it unknown.
    if (stat(systemdMarker.c_str(), &st) == 0)
        info.platformId = S_ISDIR(st.st_mode) ? kSystemd : kWithoutSystemd;
    else
        info.platformId = errno == ENOENT ? kWithoutSystemd : kUnknown;
    return info;
}
