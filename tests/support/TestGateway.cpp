/*
 * Drives the gateway script through the shell and moves the calling thread between network
 * namespaces. Start brings the namespaces up and reads their names from the state folder. It then
 * keeps a handle on the thread's own namespace and enters the LAN one. The destructor returns
 * through that handle before the script tears everything down.
 */
#include "tests/support/TestGateway.h"

#include "tests/support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace test {

namespace {

std::string FirstLine(std::string text)
{
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

std::string Script()
{
    return QEL_TEST_GATEWAY_SCRIPT;
}

} // namespace

// Reads the command's standard output to its end; the result is empty when popen fails.
std::string Capture(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[512];
        while (size_t n = fread(chunk, 1, sizeof chunk, pipe))
            output.append(chunk, n);
        pclose(pipe);
    }
    return output;
}

bool TestGateway::Start(const std::string& wanAddress)
{
    if (std::system((Script() + " up " + m_state + " " + wanAddress).c_str()) != 0)
        return false;
    // Set before the move, so the destructor still removes the namespaces when the move fails.
    m_up = true;
    m_lan = FirstLine(ReadFile(m_state + "/lan"));
    m_router = FirstLine(ReadFile(m_state + "/router"));
    m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int lan = open(("/run/netns/" + m_lan).c_str(), O_RDONLY | O_CLOEXEC);
    if (m_home < 0 || lan < 0)
        return false;
    const bool moved = setns(lan, CLONE_NEWNET) == 0;
    close(lan);
    return moved;
}

TestGateway::~TestGateway()
{
    if (m_home >= 0) {
        setns(m_home, CLONE_NEWNET);
        close(m_home);
    }
    if (m_up)
        (void)!std::system((Script() + " down " + m_state).c_str());
}

bool TestGateway::StopRouter()
{
    return std::system((Script() + " stop " + m_state).c_str()) == 0;
}

std::string TestGateway::Upnpc(const std::string& args) const
{
    return Capture("ip netns exec " + m_lan + " upnpc -u " + kRootDesc + " " + args + " 2>&1");
}

long TestGateway::RouterPacketsIn() const
{
    // std::stol throws when the output holds no number, for example when the namespace is gone.
    return std::stol(
        Capture("ip netns exec " + m_router + " cat /sys/class/net/qrtr0/statistics/rx_packets"));
}

} // namespace test
