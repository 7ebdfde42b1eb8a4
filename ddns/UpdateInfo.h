#pragma once

#include <string>

// The update offer inside a login reply; no version means no offer.
struct UpdateInfo
{
    std::string version;
    std::string downloadUrl;
    bool forceUpdate = false;
};
