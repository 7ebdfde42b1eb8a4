#pragma once

#include "upnp/PortMapper.h"
#include "upnp/UpnpMapping.h"

struct UPNPUrls;
struct IGDdatas;
class ClientSettings;
class Logger;

// Maps one TCP port of the home router to this machine by UPnP, and checks that the
// mapping is still there. Blocks its caller for the discovery and the exchanges with
// the router; never removes a mapping.
class UpnpImpl : public PortMapper
{
public:
    static constexpr int kDiscoveryWaitMs = 2000;
    static constexpr int kFirstAutomaticPort = 11000;
    static constexpr int kAutomaticPortCount = 5;

    UpnpImpl();
    UpnpImpl(ClientSettings& settings, Logger& log);
    ~UpnpImpl() override = default;

    // Maps the port the settings ask for; true on success and when UPnP is off.
    bool CreateMapping(UpnpMapping& mapping) override;
    // One attempt: the router's external address, the mapping, and reading it back.
    bool AddAndVerifyMapping(const UPNPUrls& urls, const IGDdatas& data, const char* localAddr,
                             const char* internalPort, const char* externalPort,
                             const char* protocol, const char* lease, UpnpMapping& mapping);
    // True while the router still holds the TCP mapping of the record's external port.
    bool CheckMapping(const UpnpMapping& mapping) override;

    // "TCP" or "UDP" for a protocol name in either case, nullptr for anything else.
    static const char* NormalizeProtocol(const char* protocol);

private:
    ClientSettings& m_settings;
    Logger& m_log;
};
