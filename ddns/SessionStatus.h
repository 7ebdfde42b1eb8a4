#pragma once

#include "ddns/DomainInfo.h"
#include "ddns/SessionState.h"
#include "upnp/UpnpMapping.h"

#include <cstdint>

#include <string>
#include <vector>

// A snapshot of the session for the user interface.
struct SessionStatus
{
    std::string userName;
    SessionState state = SessionState::Stopped;
    std::string egress;
    std::vector<DomainInfo> domains;
    // The rest describes the session while online. Times are the engine clock's
    // milliseconds; ages are nowMs minus them, by wrapping difference.
    std::string server;
    std::uint32_t nowMs = 0;
    std::uint32_t onlineSinceMs = 0;
    // The last heartbeat answer, or the login while none has come.
    std::uint32_t lastAnswerMs = 0;
    std::uint32_t reportSpanMs = 0;
    UpnpMapping mapping;
};
