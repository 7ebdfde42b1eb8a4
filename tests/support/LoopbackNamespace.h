#pragma once

namespace test {

// A fresh network namespace holding nothing but loopback (up, 127.0.0.0/8), for a test that
// runs the client: its built-in servers' names never resolve, and no lookup or datagram of
// it leaves the machine. Enter moves the calling thread there; processes it starts
// afterwards live there too. The namespace has no name, so tests running side by side never
// meet; it goes when its last process has ended. Needs root.
class LoopbackNamespace
{
public:
    LoopbackNamespace() = default;
    ~LoopbackNamespace();
    LoopbackNamespace(const LoopbackNamespace&) = delete;
    LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;

    bool Enter();

private:
    int m_home = -1;
};

// Brings lo up in the calling thread's network namespace.
bool LoopbackUp();

} // namespace test
