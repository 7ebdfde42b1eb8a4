#pragma once

#include "ddns/SessionState.h"

#include <ostream>

// Lets GoogleTest name the state in a failure instead of dumping its bytes.
inline void PrintTo(SessionState state, std::ostream* os)
{
    switch (state) {
    case SessionState::LoggingIn:
        *os << "LoggingIn";
        return;
    case SessionState::Online:
        *os << "Online";
        return;
    case SessionState::Stopped:
        *os << "Stopped";
        return;
    }
    *os << "SessionState(" << static_cast<int>(state) << ")";
}
