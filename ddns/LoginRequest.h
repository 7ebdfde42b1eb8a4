#pragma once

#include <string>
#include <vector>

class ClientSettings;

// What a login sends. Texts are UTF-8 here; the codec sends them as GBK.
struct LoginRequest
{
    struct Domain
    {
        std::string name;
        std::string other; // always empty in this client
    };

    std::string userName;
    std::string password;
    std::string os = "WinNT";
    std::string buildNo = "300";
    std::string clientKey; // sent as "K" only when not empty
    std::vector<Domain> domains;
    // Filled from the router mapping before every send.
    int mapPort = 0;
    std::string mapAddr;
};

// The stored domain names, at most as many as one login datagram can carry, so that a
// damaged count cannot stall a login.
std::vector<LoginRequest::Domain> StoredDomains(ClientSettings& settings);
