#pragma once

#include "platform/LocalInterface.h"
#include "tools/PacketSource.h"

#include <memory>
#include <string>

// The packet monitor's live capture: in this process when it may capture (root, or
// CAP_NET_RAW), else through qelclient-capture, so that the client never needs a capability.
std::unique_ptr<PacketSource> OpenLiveCapture(const LocalInterface& where, std::string& error);

// Whether this process holds CAP_NET_RAW in its effective set.
bool ProcessMayCapture();
