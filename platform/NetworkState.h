#pragma once

// Whether the machine has a network at all: a non-loopback interface that is up and
// running with an IPv4 address.
bool IsNetworkAlive();
