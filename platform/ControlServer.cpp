/*
 * Runs the control socket's exchanges on one thread. Start makes the listening socket
 * non-blocking, creates an eventfd for waking and starts Serve. Serve polls the eventfd, the
 * listener and every connection; it reads each asker's line, passes it to the handler and writes
 * the answer back. Stop writes to the eventfd and joins. m_listenFd and m_handler are set before
 * the thread starts.
 */
#include "platform/ControlServer.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

// One asker. Its deadline is fixed at accept and covers both reading the request and sending the
// reply; sent counts the reply bytes already written.
struct Connection
{
    int fd = -1;
    SteadyClock::time_point deadline;
    std::string request;
    std::string reply;
    size_t sent = 0;
    bool answering = false;
};

std::string ErrorReply(const char* text)
{
    return std::string("{\"error\":\"") + text + "\"}\n";
}

} // namespace

ControlServer::~ControlServer()
{
    Stop();
}

bool ControlServer::Allowed(unsigned peerUid, unsigned ownUid)
{
    return peerUid == ownUid || peerUid == 0;
}

bool ControlServer::Start(int listenFd, Handler handler)
{
    if (m_thread.joinable() || listenFd < 0)
        return false;
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0)
        return false;
    const int flags = fcntl(listenFd, F_GETFL);
    // Non-blocking so that the accept loop in Serve ends with an error once the queue is empty,
    // instead of waiting there.
    fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
    m_listenFd = listenFd;
    m_handler = std::move(handler);
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void ControlServer::Stop()
{
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        // Any write makes the eventfd readable, which ends Serve's loop at its next poll.
        [[maybe_unused]] const ssize_t n = write(m_wakeFd, &one, sizeof one);
        m_thread.join();
    }
    if (m_wakeFd >= 0)
        close(m_wakeFd);
    m_wakeFd = -1;
}

void ControlServer::Serve()
{
    std::vector<Connection> connections;
    const unsigned ownUid = getuid();
    auto answer = [&](Connection& c, std::string reply) {
        if (reply.empty() || reply.back() != '\n')
            reply.push_back('\n');
        if (reply.size() > kMaxReply)
            reply = ErrorReply("answer too long");
        c.reply = std::move(reply);
        c.answering = true;
        // Once the answer is set, the connection is polled only for writing. Shutting the read
        // side stops taking in anything more the asker sends.
        shutdown(c.fd, SHUT_RD);
    };

    for (;;) {
        std::vector<pollfd> fds{{m_wakeFd, POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        auto now = SteadyClock::now();
        // Stays -1, an endless wait, when no connection is open. Otherwise it is the nearest
        // deadline plus one millisecond, so truncation never wakes the loop early: 2.7 ms left
        // gives 2 + 1 = 3.
        int waitMs = -1;
        for (const Connection& c : connections) {
            fds.push_back({c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
            const int ms = left < 0 ? 0 : static_cast<int>(left) + 1;
            waitMs = waitMs < 0 ? ms : std::min(waitMs, ms);
        }
        if (poll(fds.data(), fds.size(), waitMs) < 0 && errno != EINTR)
            break;
        // Any event on the eventfd, which only Stop writes, ends the thread.
        if (fds[0].revents)
            break;
        now = SteadyClock::now();

        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            // Connection i sits at i + 2 in fds, after the eventfd and the listener. This holds
            // because connections are erased and appended only after this loop.
            const short events = fds[i + 2].revents;
            if (!c.answering && (events & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[kMaxRequest];
                const ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) {
                    // n == 0 is the asker closing. EAGAIN and EINTR are simply retried at the next
                    // poll.
                    if (n == 0 || (errno != EAGAIN && errno != EINTR))
                        c.deadline = now; // gone before asking: dropped below
                } else {
                    c.request.append(buffer, static_cast<size_t>(n));
                    const size_t end = c.request.find('\n');
                    // The newline must fall within the first kMaxRequest bytes, itself included.
                    // For example, 64 bytes without a newline is refused as too long.
                    if (end != std::string::npos && end < kMaxRequest)
                        answer(c, m_handler(c.request.substr(0, end)));
                    else if (c.request.size() >= kMaxRequest)
                        answer(c, ErrorReply("request too long"));
                }
            }
            if (c.answering && (events & (POLLOUT | POLLHUP | POLLERR))) {
                const ssize_t n = send(c.fd, c.reply.data() + c.sent, c.reply.size() - c.sent,
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    c.sent += static_cast<size_t>(n);
                else if (errno != EAGAIN && errno != EINTR)
                    c.deadline = now;
            }
        }
        // Done, failed or too slow: closed.
        std::erase_if(connections, [&](const Connection& c) {
            // Done means every reply byte has been sent. A connection whose deadline has passed is
            // closed whether or not it asked.
            const bool over = (c.answering && c.sent == c.reply.size()) || c.deadline <= now;
            if (over)
                close(c.fd);
            return over;
        });

        if (fds[1].revents & POLLIN) {
            for (;;) {
                const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                ucred peer{};
                socklen_t length = sizeof peer;
                const char* refusal = nullptr;
                if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
                    !Allowed(peer.uid, ownUid))
                    refusal = "permission denied";
                else if (connections.size() >= static_cast<size_t>(kMaxConnections))
                    refusal = "busy";
                if (refusal) {
                    // One try, never waited for: a refused asker holds no place.
                    const std::string reply = ErrorReply(refusal);
                    [[maybe_unused]] const ssize_t n =
                        send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    // A request left unread would reset the connection before the asker
                    // has read why.
                    char request[kMaxRequest];
                    while (recv(fd, request, sizeof request, MSG_DONTWAIT) > 0) {
                    }
                    close(fd);
                    continue;
                }
                // Accepted askers join after the event loop above, so they are first polled on the
                // next round.
                Connection c;
                c.fd = fd;
                c.deadline = now + std::chrono::milliseconds(kTimeoutMs);
                connections.push_back(std::move(c));
            }
        }
    }
    // Reached only on Stop or a poll failure; any open askers are closed without an answer.
    for (const Connection& c : connections)
        close(c.fd);
}
