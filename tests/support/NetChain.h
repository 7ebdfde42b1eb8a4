#pragma once

#include "tests/support/TestSupport.h"

#include <string>

namespace test {

// The namespaces of tests/support/netchain (client - r1 - r2 - r3 - target). Up moves the
// calling thread into the client namespace; threads it starts afterwards live there too.
// Destruction brings the thread home and removes the chain.
class NetChain
{
public:
    NetChain() = default;
    ~NetChain();
    NetChain(const NetChain&) = delete;
    NetChain& operator=(const NetChain&) = delete;

    // The exit code of "netchain up" (3: no netem for the delay), -1 when the thread could
    // not move.
    int Up(const std::string& delay = "");

    std::string Namespace(const std::string& node) const;
    // Runs a shell command inside the node's namespace; true when it exits 0.
    bool In(const std::string& node, const std::string& command) const;

private:
    TempDir m_dir;
    int m_home = -1;
    bool m_up = false;
};

} // namespace test
