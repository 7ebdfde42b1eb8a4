#include "tests/support/NetChain.h"

#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

namespace {

std::string Script()
{
    return QEL_NETCHAIN_SCRIPT;
}

} // namespace

NetChain::~NetChain()
{
    if (m_home >= 0) {
        setns(m_home, CLONE_NEWNET);
        close(m_home);
    }
    // Removal ends every process in the namespaces: the thread must be home first.
    if (m_up)
        (void)!std::system((Script() + " down " + m_dir.Path()).c_str());
}

int NetChain::Up(const std::string& delay)
{
    // The state folder's own (random) name makes the namespace names, so chains of tests
    // that run at the same time do not meet.
    const int status =
        std::system((Script() + " up " + m_dir.Path() + " " + delay + " >/dev/null").c_str());
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 0)
        return code;
    m_up = true;
    m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int client = open(("/run/netns/" + Namespace("client")).c_str(), O_RDONLY | O_CLOEXEC);
    const bool moved = m_home >= 0 && client >= 0 && setns(client, CLONE_NEWNET) == 0;
    if (client >= 0)
        close(client);
    return moved ? 0 : -1;
}

std::string NetChain::Namespace(const std::string& node) const
{
    std::string name = ReadFile(m_dir.File(node));
    return name.substr(0, name.find('\n'));
}

bool NetChain::In(const std::string& node, const std::string& command) const
{
    return std::system(("ip netns exec " + Namespace(node) + " " + command).c_str()) == 0;
}

} // namespace test
