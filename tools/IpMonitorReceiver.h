#pragma once

#include "tools/PacketSource.h"
#include "tools/PacketStat.h"

#include <vector>

// The window that shows a monitoring run. Called on the capture thread, in order; an
// implementation copies what it needs and hands it to its own thread.
class IpMonitorReceiver
{
public:
    virtual ~IpMonitorReceiver() = default;

    // Packets kept since the last call, oldest first.
    virtual void OnMonitorPackets(std::vector<CapturedPacket> packets) = 0;
    // The run is over: the counts per (source, destination, protocol) in order of first
    // appearance.
    virtual void OnMonitorEnd(std::vector<PacketStat> statistics,
                              PacketSource::Counters capture) = 0;
    // The capture failed; the run is over without an end line or statistics.
    virtual void OnMonitorError() = 0;
};
