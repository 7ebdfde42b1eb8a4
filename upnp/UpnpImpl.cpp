/*
 * Maps a router port by UPnP and checks it later. CreateMapping discovers devices, keeps only a
 * gateway connected to the Internet, and asks for either the configured external port or the ports
 * from 11000 through 11004. Each attempt goes through AddAndVerifyMapping, which reads the
 * external address, adds the mapping and reads it back. The record keeps the control URL and
 * service type, so CheckMapping can query the router later without a new discovery.
 */
#include "upnp/UpnpImpl.h"

#include "config/ClientSettings.h"
#include "config/Logger.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <string>

// Writes through m_log, so it is usable only inside UpnpImpl members.
#define UPNP_LOG(level, text) m_log.Write(__FILE__, __LINE__, (level), (text))

namespace {

constexpr const char* kProtocol = "TCP";
// A lease of "0" asks the router for a mapping with no time limit.
constexpr const char* kLease = "0";

// Whether UPNP_GetValidIGD found a gateway that is connected to the Internet. From API 18
// on, a connected gateway with a reserved external address has a code of its own.
bool IsConnectedGateway(int result)
{
#if MINIUPNPC_API_VERSION >= 18
    return result == 1 || result == 2;
#else
    return result == 1;
#endif
}

} // namespace

UpnpImpl::UpnpImpl() : UpnpImpl(ClientSettings::Instance(), Logger::Instance()) {}

UpnpImpl::UpnpImpl(ClientSettings& settings, Logger& log) : m_settings(settings), m_log(log) {}

const char* UpnpImpl::NormalizeProtocol(const char* protocol)
{
    // Canonical copies with static storage, so the pointer returned stays valid.
    static const char tcp[4] = {'T', 'C', 'P', 0};
    static const char udp[4] = {'U', 'D', 'P', 0};
    for (const char* canonical : {tcp, udp}) {
        bool match = true;
        // Stops at the first mismatch, so a shorter name is never read past its end.
        for (int i = 0; i < 4 && match; ++i)
            match = protocol[i] == canonical[i] || protocol[i] == (canonical[i] | 0x20);
        if (match)
            return canonical;
    }
    return nullptr;
}

bool UpnpImpl::CreateMapping(UpnpMapping& mapping)
{
    // Off counts as success, and the record is emptied so nothing is checked later.
    if (!m_settings.GetEnableUpnp()) {
        mapping.Reset();
        return true;
    }

    int error = 0;
#if MINIUPNPC_API_VERSION >= 14
    // From API 14 on, discovery also takes a multicast TTL, given here as 2.
    UPNPDev* devices = upnpDiscover(kDiscoveryWaitMs, nullptr, nullptr, 0, 0, 2, &error);
#else
    UPNPDev* devices = upnpDiscover(kDiscoveryWaitMs, nullptr, nullptr, 0, 0, &error);
#endif
    if (!devices) {
        UPNP_LOG(LogLevel::Errr, "UPNP 查找目标设备失败");
        mapping.Reset();
        return false;
    }

    UPNPUrls urls{};
    IGDdatas data{};
    // Receives this machine's LAN address as the gateway search sees it.
    char lanAddr[64] = {};
#if MINIUPNPC_API_VERSION >= 18
    char wanAddr[64] = {};
    const int igd =
        UPNP_GetValidIGD(devices, &urls, &data, lanAddr, sizeof lanAddr, wanAddr, sizeof wanAddr);
#else
    const int igd = UPNP_GetValidIGD(devices, &urls, &data, lanAddr, sizeof lanAddr);
#endif
    if (!IsConnectedGateway(igd)) {
        mapping.Reset();
        UPNP_LOG(LogLevel::Errr, "UPNP 获取目标设备描述失败");
        // The library fills the URL set for every gateway it found, connected or not.
        FreeUPNPUrls(&urls);
        freeUPNPDevlist(devices);
        return false;
    }

    // Copied into strings so CheckMapping can query after urls is freed below.
    mapping.controlUrl = urls.controlURL ? urls.controlURL : "";
    mapping.serviceType = data.first.servicetype;
    std::string localAddr = m_settings.GetUpnpLocalAddr();
    // An empty setting means the LAN address found above.
    if (localAddr.empty())
        localAddr = lanAddr;
    const std::string internalPort = std::to_string(m_settings.GetUpnpLocalPort());

    bool success = false;
    mapping.externalPort = m_settings.GetUpnpExternPort();
    // A stored external port of 0 selects the automatic search.
    if (mapping.externalPort != 0) {
        success = AddAndVerifyMapping(urls, data, localAddr.c_str(), internalPort.c_str(),
                                      std::to_string(mapping.externalPort).c_str(), kProtocol,
                                      kLease, mapping);
    } else {
        // Tries 11000 through 11004 and stops at the first that works; the record then holds that
        // port.
        mapping.externalPort = kFirstAutomaticPort;
        for (int attempt = 0; attempt < kAutomaticPortCount; ++attempt) {
            success = AddAndVerifyMapping(urls, data, localAddr.c_str(), internalPort.c_str(),
                                          std::to_string(mapping.externalPort).c_str(), kProtocol,
                                          kLease, mapping);
            if (success)
                break;
            ++mapping.externalPort;
        }
    }

    // Freed once, after either branch, on success or on failure.
    FreeUPNPUrls(&urls);
    freeUPNPDevlist(devices);
    if (!success) {
        UPNP_LOG(LogLevel::Errr, "UPNP 映射端口失败");
        mapping.Reset();
        return false;
    }
    mapping.mapped = true;
    return true;
}

bool UpnpImpl::AddAndVerifyMapping(const UPNPUrls& urls, const IGDdatas& data,
                                   const char* localAddr, const char* internalPort,
                                   const char* externalPort, const char* protocol,
                                   const char* lease, UpnpMapping& mapping)
{
    // Null arguments are refused before any library call.
    if (!localAddr || !internalPort || !externalPort || !protocol)
        return false;
    const char* proto = NormalizeProtocol(protocol);
    if (!proto)
        return false;

    char externalAddress[40] = {};
    UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, externalAddress);
    // An empty external address fails the attempt before any mapping is requested.
    if (externalAddress[0] == '\0') {
        UPNP_LOG(LogLevel::Errr, "UPNP 获取外部地址失败");
        return false;
    }
    mapping.externalAddress = externalAddress;

    // The remote host and description are passed as null.
    if (UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, externalPort, internalPort,
                            localAddr, nullptr, proto, nullptr, lease) != 0) {
        UPNP_LOG(LogLevel::Errr, "UPNP 映射端口失败!");
        return false;
    }

    char client[64] = {}, port[64] = {}, duration[64] = {};
    // Reading the entry back confirms the router holds it; the output buffers are not used.
    if (UPNP_GetSpecificPortMappingEntry(urls.controlURL, data.first.servicetype, externalPort,
                                         proto, nullptr, client, port, nullptr, nullptr,
                                         duration) != 0) {
        UPNP_LOG(LogLevel::Errr, "UPNP 查看映射端口信息失败!");
        return false;
    }
    return true;
}

bool UpnpImpl::CheckMapping(const UpnpMapping& mapping)
{
    const std::string externalPort = std::to_string(mapping.externalPort);
    char client[64] = {}, port[64] = {}, duration[64] = {};
    // Asks only for TCP on the record's external port, with no discovery; any nonzero code, a
    // transport failure included, counts as the mapping being gone.
    if (UPNP_GetSpecificPortMappingEntry(mapping.controlUrl.c_str(), mapping.serviceType.c_str(),
                                         externalPort.c_str(), kProtocol, nullptr, client, port,
                                         nullptr, nullptr, duration) != 0) {
        UPNP_LOG(LogLevel::Info, "监控UPNP端口映射信息无效了，准备重新登录");
        return false;
    }
    return true;
}
