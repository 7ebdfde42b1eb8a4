/*
 * Speaks the service manager's notification protocol by hand. Send turns NOTIFY_SOCKET into a Unix
 * datagram address and sends the state as one datagram, and WatchdogUsec reads the watchdog period
 * and its owning pid. Each has an overload that takes the environment values as arguments; the
 * form without them calls that overload with getenv results.
 */
#include "platform/SystemdNotify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool ParseUnsigned(const char* text, std::uint64_t& value)
{
    // A leading digit is required, so empty text, blanks and signs are refused; strtoull on its
    // own would wrap "-1" to its largest value.
    if (!text || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    // ERANGE on overflow, or any byte left after the digits, fails the parse.
    if (errno != 0 || *end != '\0')
        return false;
    value = parsed;
    return true;
}

} // namespace

int SystemdNotify::Send(std::string_view state)
{
    return Send(std::getenv("NOTIFY_SOCKET"), state);
}

int SystemdNotify::Send(const char* notifySocket, std::string_view state)
{
    if (!notifySocket || !*notifySocket)
        return 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(notifySocket);
    if ((notifySocket[0] != '/' && notifySocket[0] != '@') || length >= sizeof address.sun_path)
        return -EINVAL;
    std::memcpy(address.sun_path, notifySocket, length);
    // A leading @ becomes the zero byte that marks the abstract namespace.
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    // An abstract name is counted to its end; a path with its terminating zero.
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
                                                  (notifySocket[0] == '/' ? 1 : 0));
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    const ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), size);
    // errno is saved before close, because close may change it.
    const int error = errno;
    close(fd);
    if (sent < 0)
        return -error;
    return 1;
}

std::uint64_t SystemdNotify::WatchdogUsec()
{
    return WatchdogUsec(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), getpid());
}

std::uint64_t SystemdNotify::WatchdogUsec(const char* usec, const char* pid, long self)
{
    std::uint64_t period = 0;
    if (!ParseUnsigned(usec, period))
        return 0;
    // Meant for another process of the service, when it names one.
    std::uint64_t owner = 0;
    // With no WATCHDOG_PID the period applies to this process. When it is set, it must parse and
    // equal self, so "123" with self 456 gives 0.
    if (pid && (!ParseUnsigned(pid, owner) || owner != static_cast<std::uint64_t>(self)))
        return 0;
    return period;
}
