/*
 * Pushes each store domain's answer, as the server computes it, into the responder and the
 * updater. It also remembers which names each side holds, so that a resync can withdraw names the
 * store no longer has. Resync runs every account's domains through Changed, then sweeps both
 * remembered sets against the names it saw.
 */
#include "server/DnsFeed.h"

#include "server/DnsResponder.h"
#include "server/DnsUpdater.h"
#include "server/QeldServer.h"
#include "server/Store.h"

DnsFeed::DnsFeed(Store& store, const QeldServer& server, DnsResponder& responder)
    : DnsFeed(store, server, &responder, nullptr)
{
}

DnsFeed::DnsFeed(Store& store, const QeldServer& server, DnsResponder* responder,
                 DnsUpdater* updater)
    : m_store(store), m_server(server), m_responder(responder), m_updater(updater)
{
}

void DnsFeed::Resync()
{
    // Names found in the store on this pass; a remembered name that is missing from this set has
    // left the store.
    std::set<std::string> seen;
    for (const std::string& account : m_store.Accounts())
        for (const Store::Domain& domain : m_store.DomainsOf(account)) {
            seen.insert(domain.name);
            Changed(domain.name);
            // Only on the first pass after construction: a domain the updater was not given an
            // address for is withdrawn there anyway. Changed has just run, so m_updated already
            // reflects this pass.
            if (m_first && m_updater && !m_updated.count(domain.name))
                m_updater->WithdrawAnyway(domain.name);
        }
    m_first = false;
    for (auto it = m_answered.begin(); it != m_answered.end();) {
        if (seen.count(*it)) {
            ++it;
            continue;
        }
        // m_answered only gains names while a responder is set, so this dereference only runs with
        // one.
        m_responder->Withdraw(*it);
        it = m_answered.erase(it);
    }
    for (auto it = m_updated.begin(); it != m_updated.end();) {
        if (seen.count(*it)) {
            ++it;
            continue;
        }
        // m_updated likewise only gains names while an updater is set.
        m_updater->Withdraw(*it);
        it = m_updated.erase(it);
    }
}

void DnsFeed::Changed(const std::string& name)
{
    const auto domain = m_store.FindDomain(name);
    // A domain missing from the store and an empty answer both lead to a withdraw on each side.
    const std::string address = domain ? m_server.AnswerFor(*domain) : std::string();
    // A name outside the responder's zones is refused there and stays unanswered.
    if (m_responder) {
        if (!address.empty() && m_responder->SetAddress(name, address)) {
            m_answered.insert(name);
        } else {
            m_responder->Withdraw(name);
            m_answered.erase(name);
        }
    }
    // The updater leaves out names outside its zone by itself.
    if (m_updater) {
        if (!address.empty()) {
            m_updater->SetAddress(name, address);
            m_updated.insert(name);
        } else {
            m_updater->Withdraw(name);
            m_updated.erase(name);
        }
    }
}
