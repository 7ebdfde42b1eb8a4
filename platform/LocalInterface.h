#pragma once

#include <cstdint>
#include <optional>
#include <string>

// "This machine's address" for the packet monitor: the IPv4 address of the interface that
// carries the default route. The host name is no help here, since Debian maps it to
// 127.0.1.1, on which nothing arrives.
struct LocalInterface
{
    std::string name;
    std::uint32_t address = 0; // network order
};

// The default route's interface with its first IPv4 address; without a default route the
// first interface that is up, not loopback and holds an IPv4 address. Looked up in the
// calling thread's network namespace.
std::optional<LocalInterface> FindLocalInterface();

// The interface of the default route with the lowest metric in a table in the format of
// /proc/net/route; empty when there is none.
std::string DefaultRouteInterface(const std::string& routeTable);
