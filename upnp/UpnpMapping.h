#pragma once

#include <string>

// The router port mapping of the current login: what was mapped, and where to ask
// about it later.
struct UpnpMapping
{
    bool mapped = false;
    int externalPort = 0;
    std::string externalAddress;
    std::string controlUrl;
    std::string serviceType;

    void Reset() { *this = UpnpMapping(); }
};
