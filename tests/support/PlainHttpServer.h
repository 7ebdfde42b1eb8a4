#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

// An HTTP server on 127.0.0.1 that answers each path with canned bytes from a thread of
// its own, without Qt, for the core tests (the GUI tests have LoopbackHttpServer). A held
// path sends its first part and keeps the connection open until Release or the end.
class PlainHttpServer
{
public:
    PlainHttpServer();
    ~PlainHttpServer();
    PlainHttpServer(const PlainHttpServer&) = delete;
    PlainHttpServer& operator=(const PlainHttpServer&) = delete;

    // Unknown paths get a 404.
    void Route(const std::string& path, const std::string& response);
    void Hold(const std::string& path, const std::string& first, const std::string& rest = {});
    // Sends the rest on every held connection and closes it.
    void Release();

    std::string Url(const std::string& path) const;
    // The request line of every request served.
    std::vector<std::string> Requests() const;

    // A response with a Content-Length header (the body's own length unless told otherwise).
    static std::string Response(const std::string& status, const std::string& body,
                                long long announced = -1);
    // The body in chunked transfer coding, its last chunk left out unless finished.
    static std::string Chunked(const std::string& body, bool finished = true);

private:
    struct Answer
    {
        std::string first;
        std::string rest;
        bool hold = false;
    };

    void Loop();
    void Serve(int fd);

    int m_listenFd = -1;
    int m_wakeFd = -1;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::map<std::string, Answer> m_routes;
    std::vector<std::pair<int, std::string>> m_held;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

} // namespace test
