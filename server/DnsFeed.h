#pragma once

#include <set>
#include <string>

class DnsResponder;
class DnsUpdater;
class QeldServer;
class Store;

// Keeps qeld's DNS outputs in step with the store: the embedded responder's table, and the
// records an RFC 2136 updater keeps on another server; either may be absent. Every domain
// the server answers for under its rule, and nothing else. Runs on the server's thread.
class DnsFeed
{
public:
    DnsFeed(Store& store, const QeldServer& server, DnsResponder& responder);
    DnsFeed(Store& store, const QeldServer& server, DnsResponder* responder, DnsUpdater* updater);

    // Every domain of every account; names gone from the store are withdrawn. The first
    // also withdraws on the updater's primary every domain without an answer, since an
    // earlier run may have left its record there.
    void Resync();
    // One domain whose address or liveness changed.
    void Changed(const std::string& name);

private:
    Store& m_store;
    const QeldServer& m_server;
    DnsResponder* m_responder;
    DnsUpdater* m_updater;
    std::set<std::string> m_answered; // by the responder
    std::set<std::string> m_updated;  // set on the updater's primary
    bool m_first = true;
};
