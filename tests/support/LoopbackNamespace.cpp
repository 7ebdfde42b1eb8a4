/*
 * Moves the calling thread into a new network namespace with loopback up. Enter keeps a descriptor
 * to the thread's current namespace, unshares into a new one and brings lo up; the destructor
 * returns the thread to the kept namespace.
 */
#include "tests/support/LoopbackNamespace.h"

#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

bool LoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    // Reads lo's flags and writes them back with IFF_UP added; the second ioctl runs only when the
    // first succeeded.
    const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    close(fd);
    return up;
}

LoopbackNamespace::~LoopbackNamespace()
{
    if (m_home >= 0) {
        setns(m_home, CLONE_NEWNET);
        close(m_home);
    }
}

bool LoopbackNamespace::Enter()
{
    // A second Enter is refused.
    if (m_home >= 0)
        return false;
    m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_home < 0)
        return false;
    // When unshare or LoopbackUp fails m_home stays open, so the destructor still returns the
    // thread.
    return unshare(CLONE_NEWNET) == 0 && LoopbackUp();
}

} // namespace test
