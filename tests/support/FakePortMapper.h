#pragma once

#include "upnp/PortMapper.h"

#include <mutex>
#include <string>
#include <vector>

// A router the test scripts: what mapping it makes, whether a made mapping still holds,
// and which calls the session made of it. The engine thread calls it while the test
// thread scripts and reads it.
class FakePortMapper : public PortMapper
{
public:
    // From now on CreateMapping maps this port at this external address.
    void MapTo(int port, std::string address);
    // From now on CreateMapping fails and leaves the record reset.
    void FailMapping();
    // What CheckMapping answers from now on.
    void SetMappingHolds(bool holds);

    // "create", and "check:" with the record's external port, in call order.
    std::vector<std::string> Calls() const;
    void ClearCalls();

    bool CreateMapping(UpnpMapping& mapping) override;
    bool CheckMapping(const UpnpMapping& mapping) override;

private:
    mutable std::mutex m_lock;
    // Until scripted it succeeds with nothing mapped, as with UPnP switched off.
    bool m_bMaps = true;
    int m_nPort = 0;
    std::string m_strAddress;
    bool m_bHolds = true;
    std::vector<std::string> m_calls;
};
