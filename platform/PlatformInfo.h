#pragma once

#include <string>

// Which start-at-boot scheme the host offers: 2 when systemd runs it, 1 when it does
// not, 0 when that cannot be told. Major and minor are the kernel's version.
struct PlatformInfo
{
    static constexpr int kUnknown = 0;
    static constexpr int kWithoutSystemd = 1;
    static constexpr int kSystemd = 2;

    int platformId = kUnknown;
    int major = 0;
    int minor = 0;

    // Filled once, on first use.
    static const PlatformInfo& Get();
    static PlatformInfo Detect(const std::string& systemdMarker = "/run/systemd/system");
};
