/*
 * Picks the machine's own IPv4 interface. The calling thread's route table is read,
 * DefaultRouteInterface picks the default-route interface with the lowest metric, and
 * FindLocalInterface matches that name against getifaddrs, falling back to the first usable
 * interface.
 */
#include "platform/LocalInterface.h"

#include <climits>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sstream>

namespace {

std::string ReadRouteTable()
{
    // thread-self: a thread moved into another network namespace sees that one's table.
    std::ifstream in("/proc/thread-self/net/route");
    std::ostringstream text;
    // An unreadable table gives empty text, which names no route and so leads to the fallback.
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::string DefaultRouteInterface(const std::string& routeTable)
{
    std::istringstream lines(routeTable);
    std::string line;
    std::getline(lines, line); // column names
    std::string best;
    long bestMetric = LONG_MAX;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string destination;
        std::string gateway;
        unsigned flags = 0;
        long refCount = 0;
        long use = 0;
        long metric = 0;
        std::string mask;
        // The columns are interface, destination, gateway, flags in hex, then decimal counts and
        // metric, then mask. A line that does not parse is skipped.
        if (!(fields >> name >> destination >> gateway >> std::hex >> flags >> std::dec >>
              refCount >> use >> metric >> mask))
            continue;
        // Strict less-than keeps the first of equal metrics; for example, eth0 at 100 beats wlan0
        // at 600.
        if (destination == "00000000" && mask == "00000000" && (flags & RTF_UP) &&
            metric < bestMetric) {
            best = name;
            bestMetric = metric;
        }
    }
    return best;
}

std::optional<LocalInterface> FindLocalInterface()
{
    const std::string routed = DefaultRouteInterface(ReadRouteTable());
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<LocalInterface> found;
    std::optional<LocalInterface> fallback;
    for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const LocalInterface candidate{
            entry->ifa_name,
            reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr};
        // The routed interface is taken at its first IPv4 address whether or not it is marked up,
        // and that ends the search.
        if (!routed.empty() && routed == entry->ifa_name)
            found = candidate;
        else if (!fallback && (entry->ifa_flags & IFF_UP) && !(entry->ifa_flags & IFF_LOOPBACK))
            fallback = candidate;
    }
    freeifaddrs(list);
    return found ? found : fallback;
}
