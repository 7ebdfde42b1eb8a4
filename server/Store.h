#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What qeld keeps: accounts, their domains, live sessions and the version offer. One
// machine keeps it in SQLite (SqliteStore); tests may keep it in memory. Every call comes
// from qeld's one loop thread, or from qeldctl on its own; none blocks for long.
class Store
{
public:
    struct Domain
    {
        std::string name;      // lower case, without the trailing dot
        std::string account;   // the account that owns it
        int level = 0;         // shown to the client as the domain's level
        std::string expiry;    // "YYYY-MM-DD"; empty: none
        std::string address;   // the egress address it points at; empty: none yet
        std::string claimedBy; // the session key of the machine that claimed it last
        std::string machine;   // that machine's name, for "also on"
        bool live = false;     // the claiming session is alive
    };

    struct Session
    {
        std::string key; // the session key the login reply gave
        std::string account;
        std::string machine; // the client's own key from its request
        std::string address; // where its datagrams come from
        int port = 0;
        std::int64_t startedMs = 0; // wall clock, milliseconds since the epoch
        std::int64_t lastHeartbeatMs = 0;
    };

    struct Offer
    {
        std::string version; // empty: no offer
        std::string url;
        bool force = false;
    };

    virtual ~Store() = default;

    // Accounts. The password is kept only as an Argon2id hash.
    virtual bool AddAccount(const std::string& name, const std::string& password,
                            std::string& error) = 0;
    virtual bool RemoveAccount(const std::string& name, std::string& error) = 0;
    virtual bool SetPassword(const std::string& name, const std::string& password,
                             std::string& error) = 0;
    virtual std::vector<std::string> Accounts() = 0;
    // False for an unknown account and for a wrong password alike.
    virtual bool CheckPassword(const std::string& name, const std::string& password) = 0;
    // The stored Argon2id hash, so that the check can run away from the caller's thread.
    virtual std::optional<std::string> PasswordHash(const std::string& name) = 0;

    // Domains.
    virtual bool AddDomain(const Domain& domain, std::string& error) = 0;
    virtual bool RemoveDomain(const std::string& name, std::string& error) = 0;
    virtual std::vector<Domain> DomainsOf(const std::string& account) = 0;
    virtual std::optional<Domain> FindDomain(const std::string& name) = 0;
    // Points the domain at a session's address (the last claim wins).
    virtual bool ClaimDomain(const std::string& name, const Session& session) = 0;

    // Sessions.
    virtual bool PutSession(const Session& session) = 0; // adds or replaces by key
    virtual bool EndSession(const std::string& key) = 0;
    virtual std::optional<Session> FindSession(const std::string& key) = 0;
    virtual std::vector<Session> Sessions() = 0;
    // Heartbeat times, written in one go: qeld keeps them in memory in between.
    struct Heard
    {
        std::string key;
        std::int64_t lastHeartbeatMs = 0;
    };
    virtual bool NoteHeartbeats(const std::vector<Heard>& heard) = 0;

    // The version offered to every client at login.
    virtual Offer CurrentOffer() = 0;
    virtual bool SetOffer(const Offer& offer, std::string& error) = 0;

    // Grows with every change an admin makes (accounts, domains, offer, a kicked
    // session), also from another process: qeld looks at it every second.
    virtual std::int64_t ChangeCount() = 0;
    // The accounts whose password or domains an admin changed after ChangeCount() was
    // `count`, removed ones included: their live sessions are asked to log in again.
    virtual std::vector<std::string> AccountsChangedSince(std::int64_t count) = 0;
};
