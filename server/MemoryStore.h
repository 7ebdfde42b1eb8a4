#pragma once

#include "server/Store.h"

#include <map>
#include <mutex>

// A Store kept in memory, for tests and for a qeld that keeps nothing across restarts.
// Passwords are held as Argon2id hashes (libsodium) like the lasting store holds them.
// Ending a session takes the liveness of the domains it claimed; their address stays.
class MemoryStore : public Store
{
public:
    // opsLimit and memLimit of the hash; tests pass libsodium's minimum to stay fast.
    explicit MemoryStore(unsigned long long opsLimit = 0, size_t memLimit = 0);

    bool AddAccount(const std::string& name, const std::string& password,
                    std::string& error) override;
    bool RemoveAccount(const std::string& name, std::string& error) override;
    bool SetPassword(const std::string& name, const std::string& password,
                     std::string& error) override;
    std::vector<std::string> Accounts() override;
    bool CheckPassword(const std::string& name, const std::string& password) override;
    std::optional<std::string> PasswordHash(const std::string& name) override;

    bool AddDomain(const Domain& domain, std::string& error) override;
    bool RemoveDomain(const std::string& name, std::string& error) override;
    std::vector<Domain> DomainsOf(const std::string& account) override;
    std::optional<Domain> FindDomain(const std::string& name) override;
    bool ClaimDomain(const std::string& name, const Session& session) override;

    bool PutSession(const Session& session) override;
    bool EndSession(const std::string& key) override;
    std::optional<Session> FindSession(const std::string& key) override;
    std::vector<Session> Sessions() override;
    bool NoteHeartbeats(const std::vector<Heard>& heard) override;

    Offer CurrentOffer() override;
    bool SetOffer(const Offer& offer, std::string& error) override;

    std::int64_t ChangeCount() override;
    std::vector<std::string> AccountsChangedSince(std::int64_t count) override;

private:
    bool Hash(const std::string& password, std::string& hash, std::string& error) const;
    void AccountChanged(const std::string& name); // with m_lock held

    std::mutex m_lock;
    unsigned long long m_opsLimit;
    size_t m_memLimit;
    std::map<std::string, std::string> m_accounts; // name, hash
    std::map<std::string, Domain> m_domains;
    std::map<std::string, Session> m_sessions;
    Offer m_offer;
    std::int64_t m_changes = 0;
    std::map<std::string, std::int64_t> m_accountChanges; // name, count after its change
};
