#pragma once

#include <cstdint>
#include <string>

struct pcap;

// Opens the packet monitor's live capture on an interface: IPv4 to the address, or from it
// and not to 255.0.x.x, the first bytes of each, non-blocking. Shared by the in-process
// capture and qelclient-capture, so both see the same packets. Null and the reason in error
// when it cannot be had; needs CAP_NET_RAW.
pcap* OpenMonitorCapture(const std::string& interface, std::uint32_t address, std::string& error);

// Whether PcapSource::IpOffset knows the link type.
bool KnownLinkType(int linkType);
