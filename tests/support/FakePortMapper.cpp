/*
 * Stands in for a router's port mapping in tests. MapTo, FailMapping and SetMappingHolds set what
 * CreateMapping and CheckMapping answer, and both of those record each call for Calls to read
 * back. Every member takes m_lock, so the test thread can script and read while the engine thread
 * calls.
 */
#include "tests/support/FakePortMapper.h"

void FakePortMapper::MapTo(int port, std::string address)
{
    std::lock_guard guard(m_lock);
    m_bMaps = true;
    m_nPort = port;
    m_strAddress = std::move(address);
}

void FakePortMapper::FailMapping()
{
    std::lock_guard guard(m_lock);
    m_bMaps = false;
}

void FakePortMapper::SetMappingHolds(bool holds)
{
    std::lock_guard guard(m_lock);
    m_bHolds = holds;
}

std::vector<std::string> FakePortMapper::Calls() const
{
    std::lock_guard guard(m_lock);
    return m_calls;
}

void FakePortMapper::ClearCalls()
{
    std::lock_guard guard(m_lock);
    m_calls.clear();
}

bool FakePortMapper::CreateMapping(UpnpMapping& mapping)
{
    std::lock_guard guard(m_lock);
    m_calls.push_back("create");
    // The record is reset before any outcome, so a failed create leaves nothing from an earlier
    // mapping in it.
    mapping.Reset();
    if (!m_bMaps)
        return false;
    // With port 0 the call succeeds but the record stays as Reset left it.
    if (m_nPort != 0) {
        mapping.mapped = true;
        mapping.externalPort = m_nPort;
        mapping.externalAddress = m_strAddress;
        mapping.controlUrl = "http://192.0.2.1:5000/ctl/IPConn";
        mapping.serviceType = "urn:schemas-upnp-org:service:WANIPConnection:1";
    }
    return true;
}

bool FakePortMapper::CheckMapping(const UpnpMapping& mapping)
{
    std::lock_guard guard(m_lock);
    m_calls.push_back("check:" + std::to_string(mapping.externalPort));
    return m_bHolds;
}
