#pragma once

#include <set>
#include <string>

class DnsResponder;
class QeldServer;
class Store;

// Keeps the DNS responder's table in step with the store: every domain the server answers
// for under its rule, and nothing else. Runs on the server's thread.
class DnsFeed
{
public:
    DnsFeed(Store& store, const QeldServer& server, DnsResponder& responder);

    // Every domain of every account; names gone from the store are withdrawn.
    void Resync();
    // One domain whose address or liveness changed.
    void Changed(const std::string& name);

private:
    Store& m_store;
    const QeldServer& m_server;
    DnsResponder& m_responder;
    std::set<std::string> m_answered;
};
