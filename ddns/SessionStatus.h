#pragma once

#include "ddns/DomainInfo.h"

#include <string>
#include <vector>

// A snapshot of the session for the user interface.
struct SessionStatus
{
    std::string userName;
    int state = 2; // 0 logging in, 1 online, 2 stopped
    std::string egress;
    std::vector<DomainInfo> domains;
};
