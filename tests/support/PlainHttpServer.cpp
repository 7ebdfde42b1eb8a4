/*
 * Serves canned HTTP responses on a loopback port that the kernel picks, from one background
 * thread that accepts and answers connections one at a time. The constructor opens the socket and
 * an eventfd, then starts Loop; the destructor signals the eventfd so Loop returns and the thread
 * can be joined. Route and Hold fill the path table under m_mutex, and Serve reads it under the
 * same lock. A held connection waits in m_held until Release sends its rest, or until the
 * destructor closes it unsent.
 */
#include "tests/support/PlainHttpServer.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

namespace {

// Loops because send may take only part of the bytes; on an error or zero it gives up quietly, and
// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
void SendAll(int fd, const std::string& bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

} // namespace

PlainHttpServer::PlainHttpServer()
{
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_wakeFd = eventfd(0, EFD_CLOEXEC);
    // Zero-initialised, so the port is 0 and bind lets the kernel pick a free one; getsockname
    // then writes the chosen port back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listenFd < 0 || m_wakeFd < 0 ||
        bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(m_listenFd, 8) != 0 ||
        getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("cannot listen on loopback");
        std::abort();
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Loop(); });
}

PlainHttpServer::~PlainHttpServer()
{
    // Wakes the poll in Loop, which then returns; without it join would block forever.
    const uint64_t one = 1;
    if (write(m_wakeFd, &one, sizeof one) != sizeof one)
        std::abort();
    m_thread.join();
    for (const auto& held : m_held)
        close(held.first);
    close(m_wakeFd);
    close(m_listenFd);
}

void PlainHttpServer::Route(const std::string& path, const std::string& response)
{
    const std::lock_guard lock(m_mutex);
    m_routes[path] = {response, {}, false};
}

void PlainHttpServer::Hold(const std::string& path, const std::string& first,
                           const std::string& rest)
{
    const std::lock_guard lock(m_mutex);
    m_routes[path] = {first, rest, true};
}

void PlainHttpServer::Release()
{
    const std::lock_guard lock(m_mutex);
    // The lock keeps Serve from taking a new request while the held ones are being finished.
    for (const auto& [fd, rest] : m_held) {
        SendAll(fd, rest);
        close(fd);
    }
    m_held.clear();
    // Clearing hold makes later requests for these paths get both parts at once.
    for (auto& route : m_routes)
        route.second.hold = false;
}

std::string PlainHttpServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> PlainHttpServer::Requests() const
{
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

std::string PlainHttpServer::Response(const std::string& status, const std::string& body,
                                      long long announced)
{
    // A negative announced keeps the real size; any other value can claim more or fewer bytes than
    // the body has, e.g. a 10-byte body announced as 20 is cut short by the close.
    const long long length = announced < 0 ? static_cast<long long>(body.size()) : announced;
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string PlainHttpServer::Chunked(const std::string& body, bool finished)
{
    std::string response =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Splits the body into 3000-byte chunks, each preceded by its size in hex: a 7000-byte body
    // gives bb8, bb8 and 3e8.
    for (size_t at = 0; at < body.size(); at += 3000) {
        const std::string part = body.substr(at, 3000);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        response += size + part + "\r\n";
    }
    if (finished)
        response += "0\r\n\r\n";
    return response;
}

void PlainHttpServer::Loop()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        // The wake signal is checked first, so shutdown wins over a pending connection.
        if (fds[1].revents)
            return;
        if (fds[0].revents) {
            const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                Serve(fd);
        }
    }
}

void PlainHttpServer::Serve(int fd)
{
    // The client sends its request as soon as it is connected.
    const timeval limit{5, 0};
    // The receive timeout keeps a silent client from blocking the single server thread for good.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char block[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, block, sizeof block, 0);
        if (n <= 0)
            break;
        request.append(block, static_cast<size_t>(n));
    }
    // The path is the text between the first and second space: "GET /a HTTP/1.1" has spaces at 3
    // and 6, giving "/a"; a line with no space gives an empty path.
    const std::string line = request.substr(0, request.find("\r\n"));
    const size_t pathStart = line.find(' ');
    const size_t pathEnd = line.find(' ', pathStart == std::string::npos ? 0 : pathStart + 1);
    const std::string path = pathStart == std::string::npos
                                 ? std::string()
                                 : line.substr(pathStart + 1, pathEnd - pathStart - 1);

    const std::lock_guard lock(m_mutex);
    m_requests.push_back(line);
    const auto route = m_routes.find(path);
    if (route == m_routes.end()) {
        SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        close(fd);
        return;
    }
    SendAll(fd, route->second.first);
    if (route->second.hold) {
        m_held.emplace_back(fd, route->second.rest);
        return;
    }
    SendAll(fd, route->second.rest);
    close(fd);
}

} // namespace test
