/*
 * Connects to the abstract-namespace socket called name, sends one command line, and reads until a
 * newline ends the answer, the reply cap is passed, the peer closes or the timeout runs out.
 */
#include "platform/ControlClient.h"

#include "platform/ControlServer.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

ControlClient::Result ControlClient::Ask(const std::string& name, const std::string& command,
                                         std::string& answer, int timeoutMs)
{
    answer.clear();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero from the initializer, which puts the name in the
    // abstract namespace. A name that does not fit after it is treated as not running.
    if (name.empty() || name.size() + 1 > sizeof address.sun_path)
        return Result::NotRunning;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Result::Failed;
    // The length counts the zero byte and the name but no terminator, because abstract names are
    // matched byte for byte over exactly that length.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const bool absent = errno == ECONNREFUSED || errno == ENOENT;
        close(fd);
        return absent ? Result::NotRunning : Result::Failed;
    }
    const std::string request = command + "\n";
    // One deadline covers the whole exchange, and each poll waits only for what is left of it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool complete = false;
    // A refusal may come before the request is taken: the answer is read either way.
    [[maybe_unused]] const ssize_t sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
        if (answer.size() > ControlServer::kMaxReply)
            break;
        // The reply ends at its newline. Anything shorter when the peer closes or time runs out is
        // Failed.
        if (answer.back() == '\n') {
            complete = true;
            break;
        }
    }
    close(fd);
    if (!complete)
        return Result::Failed;
    answer.pop_back();
    return Result::Answered;
}
