#pragma once

#include "ddns/LoginRequest.h"

#include <string>

class ClientSettings;

// What one login needs: the request, the four servers in the order they are tried, and
// the main and second ports.
struct LoginTarget
{
    LoginRequest request;
    std::string server1;
    std::string server2;
    std::string defaultServer1;
    std::string defaultServer2;
    int mainPort = 0;
    int assPort = 0;

    // The stored account.
    static LoginTarget FromSettings(ClientSettings& settings);
    // An account typed in: its own name and password; the stored domains go along only
    // when the name is the stored one.
    static LoginTarget FromSettings(ClientSettings& settings, const std::string& userName,
                                    const std::string& password);
};
