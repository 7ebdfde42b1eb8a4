#pragma once

#include <cstdint>
#include <string_view>

// The service manager's notification protocol: one datagram of "KEY=VALUE" lines to the
// socket that $NOTIFY_SOCKET names (a path, or "@name" in the abstract namespace). The
// protocol is documented as stable; speaking it here spares the client libsystemd and the
// compression and crypto libraries that come with it.
class SystemdNotify
{
public:
    // Above 0 when sent, 0 when no service manager listens, -errno when sending failed.
    static int Send(std::string_view state);
    static int Send(const char* notifySocket, std::string_view state);

    // The watchdog period asked of this process in microseconds, 0 when none.
    static std::uint64_t WatchdogUsec();
    static std::uint64_t WatchdogUsec(const char* usec, const char* pid, long self);
};
