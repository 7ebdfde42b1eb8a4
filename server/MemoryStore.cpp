/*
 * Implements Store in memory behind one mutex. Accounts map names to Argon2id hash strings,
 * domains are keyed by name and sessions by key. Writes to accounts and domains record the new
 * value of the m_changes counter in m_accountChanges through AccountChanged. A reader that kept an
 * earlier ChangeCount can then ask AccountsChangedSince which accounts to reload. EndSession and
 * SetOffer advance the counter without naming an account. Hashing and verification run outside the
 * lock because they are slow by design.
 */
#include "server/MemoryStore.h"

#include <algorithm>
#include <sodium.h>

// Zero for either limit selects libsodium's interactive limits.
MemoryStore::MemoryStore(unsigned long long opsLimit, size_t memLimit)
    : m_opsLimit(opsLimit ? opsLimit : crypto_pwhash_OPSLIMIT_INTERACTIVE),
      m_memLimit(memLimit ? memLimit : crypto_pwhash_MEMLIMIT_INTERACTIVE)
{
}

// The hash string encodes its own algorithm and limits, so CheckPassword needs none of them.
// sodium_init may be called again after it has succeeded.
bool MemoryStore::Hash(const std::string& password, std::string& hash, std::string& error) const
{
    if (sodium_init() < 0) {
        error = "libsodium cannot start";
        return false;
    }
    char text[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(text, password.data(), password.size(), m_opsLimit, m_memLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        error = "out of memory hashing the password";
        return false;
    }
    hash = text;
    return true;
}

bool MemoryStore::AddAccount(const std::string& name, const std::string& password,
                             std::string& error)
{
    std::string hash;
    if (name.empty()) {
        error = "empty account name";
        return false;
    }
    // Hashing before taking the lock keeps other callers unblocked. A duplicate name is found only
    // afterwards, once the hash has been paid for.
    if (!Hash(password, hash, error))
        return false;
    std::lock_guard guard(m_lock);
    if (!m_accounts.emplace(name, hash).second) {
        error = "account " + name + " exists";
        return false;
    }
    AccountChanged(name);
    return true;
}

bool MemoryStore::RemoveAccount(const std::string& name, std::string& error)
{
    std::lock_guard guard(m_lock);
    if (m_accounts.erase(name) == 0) {
        error = "no account " + name;
        return false;
    }
    // Removing an account also removes every domain and session whose account field names it.
    std::erase_if(m_domains, [&](const auto& entry) { return entry.second.account == name; });
    std::erase_if(m_sessions, [&](const auto& entry) { return entry.second.account == name; });
    AccountChanged(name);
    return true;
}

bool MemoryStore::SetPassword(const std::string& name, const std::string& password,
                              std::string& error)
{
    std::string hash;
    if (!Hash(password, hash, error))
        return false;
    std::lock_guard guard(m_lock);
    const auto found = m_accounts.find(name);
    if (found == m_accounts.end()) {
        error = "no account " + name;
        return false;
    }
    found->second = hash;
    AccountChanged(name);
    return true;
}

std::vector<std::string> MemoryStore::Accounts()
{
    std::lock_guard guard(m_lock);
    std::vector<std::string> names;
    for (const auto& [name, hash] : m_accounts)
        names.push_back(name);
    return names;
}

bool MemoryStore::CheckPassword(const std::string& name, const std::string& password)
{
    std::string hash;
    {
        std::lock_guard guard(m_lock);
        const auto found = m_accounts.find(name);
        if (found == m_accounts.end())
            return false;
        hash = found->second;
    }
    // An unknown account returns false above without hashing. The hash is copied so the slow
    // verification runs outside the lock.
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::optional<std::string> MemoryStore::PasswordHash(const std::string& name)
{
    std::lock_guard guard(m_lock);
    const auto found = m_accounts.find(name);
    if (found == m_accounts.end())
        return std::nullopt;
    return found->second;
}

bool MemoryStore::AddDomain(const Domain& domain, std::string& error)
{
    std::lock_guard guard(m_lock);
    if (!m_accounts.contains(domain.account)) {
        error = "no account " + domain.account;
        return false;
    }
    // emplace leaves the existing domain in place when the name is already taken.
    if (!m_domains.emplace(domain.name, domain).second) {
        error = "domain " + domain.name + " exists";
        return false;
    }
    AccountChanged(domain.account);
    return true;
}

bool MemoryStore::RemoveDomain(const std::string& name, std::string& error)
{
    std::lock_guard guard(m_lock);
    const auto found = m_domains.find(name);
    if (found == m_domains.end()) {
        error = "no domain " + name;
        return false;
    }
    // The account is copied before the erase invalidates found.
    const std::string account = found->second.account;
    m_domains.erase(found);
    AccountChanged(account);
    return true;
}

std::vector<Store::Domain> MemoryStore::DomainsOf(const std::string& account)
{
    std::lock_guard guard(m_lock);
    std::vector<Domain> domains;
    for (const auto& [name, domain] : m_domains)
        if (domain.account == account)
            domains.push_back(domain);
    return domains;
}

std::optional<Store::Domain> MemoryStore::FindDomain(const std::string& name)
{
    std::lock_guard guard(m_lock);
    const auto found = m_domains.find(name);
    if (found == m_domains.end())
        return std::nullopt;
    return found->second;
}

// Overwrites the domain's address, claimant and machine with the session's values and marks it
// live. The change count does not advance.
bool MemoryStore::ClaimDomain(const std::string& name, const Session& session)
{
    std::lock_guard guard(m_lock);
    const auto found = m_domains.find(name);
    if (found == m_domains.end())
        return false;
    Domain& domain = found->second;
    domain.address = session.address;
    domain.claimedBy = session.key;
    domain.machine = session.machine;
    domain.live = true;
    return true;
}

bool MemoryStore::PutSession(const Session& session)
{
    std::lock_guard guard(m_lock);
    // Inserts a new session or replaces the one with the same key.
    m_sessions[session.key] = session;
    return true;
}

bool MemoryStore::EndSession(const std::string& key)
{
    std::lock_guard guard(m_lock);
    if (m_sessions.erase(key) == 0)
        return false;
    // Domains claimed by this key lose liveness but keep their address and claimedBy.
    for (auto& [name, domain] : m_domains)
        if (domain.claimedBy == key)
            domain.live = false;
    // A kicked session must reach qeld, which looks only at the count.
    ++m_changes;
    return true;
}

std::optional<Store::Session> MemoryStore::FindSession(const std::string& key)
{
    std::lock_guard guard(m_lock);
    const auto found = m_sessions.find(key);
    if (found == m_sessions.end())
        return std::nullopt;
    return found->second;
}

std::vector<Store::Session> MemoryStore::Sessions()
{
    std::lock_guard guard(m_lock);
    std::vector<Session> sessions;
    for (const auto& [key, session] : m_sessions)
        sessions.push_back(session);
    return sessions;
}

bool MemoryStore::NoteHeartbeats(const std::vector<Heard>& heard)
{
    std::lock_guard guard(m_lock);
    for (const Heard& one : heard)
        if (const auto found = m_sessions.find(one.key); found != m_sessions.end())
            found->second.lastHeartbeatMs = one.lastHeartbeatMs;
    return true;
}

Store::Offer MemoryStore::CurrentOffer()
{
    std::lock_guard guard(m_lock);
    return m_offer;
}

bool MemoryStore::SetOffer(const Offer& offer, std::string& /*error*/)
{
    std::lock_guard guard(m_lock);
    m_offer = offer;
    ++m_changes;
    return true;
}

std::int64_t MemoryStore::ChangeCount()
{
    std::lock_guard guard(m_lock);
    return m_changes;
}

// AccountChanged stores the counter after incrementing it, so a caller that read ChangeCount() as
// 7 gets the accounts whose last change was numbered 8 or more. Only the latest change per name is
// kept.
std::vector<std::string> MemoryStore::AccountsChangedSince(std::int64_t count)
{
    std::lock_guard guard(m_lock);
    std::vector<std::string> names;
    for (const auto& [name, at] : m_accountChanges)
        if (at > count)
            names.push_back(name);
    return names;
}

void MemoryStore::AccountChanged(const std::string& name)
{
    m_accountChanges[name] = ++m_changes;
}
