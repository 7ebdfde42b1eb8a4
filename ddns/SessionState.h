#pragma once

// Where the session engine stands; the numbers are the ones its status reports carry.
enum class SessionState
{
    LoggingIn = 0,
    Online = 1,
    Stopped = 2,
};
