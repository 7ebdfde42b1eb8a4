#include "server/DnsFeed.h"

#include "server/DnsResponder.h"
#include "server/QeldServer.h"
#include "server/Store.h"

DnsFeed::DnsFeed(Store& store, const QeldServer& server, DnsResponder& responder)
    : m_store(store), m_server(server), m_responder(responder)
{
}

void DnsFeed::Resync()
{
    std::set<std::string> seen;
    for (const std::string& account : m_store.Accounts())
        for (const Store::Domain& domain : m_store.DomainsOf(account)) {
            seen.insert(domain.name);
            Changed(domain.name);
        }
    for (auto it = m_answered.begin(); it != m_answered.end();) {
        if (seen.count(*it)) {
            ++it;
            continue;
        }
        m_responder.Withdraw(*it);
        it = m_answered.erase(it);
    }
}

void DnsFeed::Changed(const std::string& name)
{
    const auto domain = m_store.FindDomain(name);
    const std::string address = domain ? m_server.AnswerFor(*domain) : std::string();
    // A name outside the responder's zones is refused there and stays unanswered.
    if (!address.empty() && m_responder.SetAddress(name, address)) {
        m_answered.insert(name);
    } else {
        m_responder.Withdraw(name);
        m_answered.erase(name);
    }
}
