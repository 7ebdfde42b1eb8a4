#pragma once

#include "ddns/DomainInfo.h"
#include "ddns/SessionState.h"

#include <string>
#include <vector>

// A snapshot of the session for the user interface.
struct SessionStatus
{
    std::string userName;
    SessionState state = SessionState::Stopped;
    std::string egress;
    std::vector<DomainInfo> domains;
};
