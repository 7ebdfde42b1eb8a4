#pragma once

#include "testserver/ProtocolPeer.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace test {

// The protocol peer answering on its own thread while a client process runs.
class PeerThread
{
public:
    PeerThread()
    {
        m_ok = m_peer.Open("127.0.0.1");
        m_thread = std::thread([this] {
            while (!m_stop)
                m_peer.Poll(20);
        });
    }
    ~PeerThread()
    {
        m_stop = true;
        m_thread.join();
    }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

    ProtocolPeer& operator*() { return m_peer; }
    ProtocolPeer* operator->() { return &m_peer; }
    bool Ok() const { return m_ok; }

    // Whether the peer has received count datagrams of command within about five seconds.
    bool WaitFor(int command, size_t count)
    {
        for (int i = 0; i < 500; ++i) {
            if (m_peer.Of(command).size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    ProtocolPeer m_peer;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace test
