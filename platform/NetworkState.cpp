#include "platform/NetworkState.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

// True as soon as one IPv4 entry from getifaddrs is up, running and not loopback. False when the
// list cannot be read.
bool IsNetworkAlive()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool alive = false;
    for (const ifaddrs* entry = list; entry && !alive; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        alive = entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && (flags & IFF_UP) &&
                (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
    }
    freeifaddrs(list);
    return alive;
}
