#pragma once

#include <functional>
#include <string>
#include <thread>

// Serves requests on the single-instance socket, on a thread of its own, so that neither
// the engine nor the windows wait for a slow asker.
//
// The protocol, one exchange per connection on the stream socket:
// - the asker sends one command word ending in "\n", at most kMaxRequest bytes with it:
//   "status", "login", "logout" or "reload-account";
// - the client answers one JSON object ending in "\n", at most kMaxReply bytes, and
//   closes. A refusal is {"error":"<text>"}: "permission denied" (another user than this
//   one or root), "request too long", "unknown command", "busy" (too many askers);
// - an asker that has not sent its line, or not taken the answer, within kTimeoutMs is
//   dropped. Up to kMaxConnections are served at once, each on its own deadline.
class ControlServer
{
public:
    static constexpr size_t kMaxRequest = 64;
    static constexpr size_t kMaxReply = 65536;
    static constexpr int kTimeoutMs = 2000;
    static constexpr int kMaxConnections = 16;

    // Called on the server's thread with the command word; returns the JSON answer. It
    // must not wait for the engine or the windows.
    using Handler = std::function<std::string(const std::string& command)>;

    ControlServer() = default;
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // listenFd is a listening stream socket that stays owned by the caller.
    bool Start(int listenFd, Handler handler);
    // Harmless when never started, and when run twice.
    void Stop();

    // Whether a peer of this uid may ask a server run by ownUid.
    static bool Allowed(unsigned peerUid, unsigned ownUid);

private:
    void Serve();

    int m_listenFd = -1;
    int m_wakeFd = -1;
    Handler m_handler;
    std::thread m_thread;
};
