#pragma once

#include <string>

namespace test {

// A home router for tests: Debian's miniupnpd in network namespaces made by
// tests/support/testgateway. Start moves the calling thread into the LAN namespace, so that
// the sockets it (and the threads it starts) makes live there; the destructor moves it
// back and removes the namespaces. Needs root.
class TestGateway
{
public:
    static constexpr const char* kRootDesc = "http://192.168.77.1:5555/rootDesc.xml";
    static constexpr const char* kWanAddress = "11.0.0.1";
    static constexpr const char* kLanAddress = "192.168.77.2";

    explicit TestGateway(std::string stateDir) : m_state(std::move(stateDir)) {}
    ~TestGateway();
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;

    // False when the router did not come up or the thread could not move.
    bool Start(const std::string& wanAddress = kWanAddress);
    // Stops miniupnpd and leaves the network as it is.
    bool StopRouter();
    // miniupnpc's command-line client against the router, for its own view of the mappings.
    std::string Upnpc(const std::string& args) const;
    long RouterPacketsIn() const;

private:
    std::string m_state;
    std::string m_lan;
    std::string m_router;
    int m_home = -1;
    bool m_up = false;
};

std::string Capture(const std::string& command);

} // namespace test
