#pragma once

#include "server/Store.h"
#include "server/VerifiedPasswordCache.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// The store in one SQLite file (qeld.db) in the state directory, in WAL mode so that qeld
// and qeldctl read and write it at the same time. Opening migrates an older schema.
class SqliteStore : public Store
{
public:
    static constexpr int kSchemaVersion = 2;

    // Creates the directory (0700) and the file (0600) when missing; nothing on failure.
    static std::unique_ptr<SqliteStore> Open(const std::string& stateDir, std::string& error);
    static std::string DatabaseFile(const std::string& stateDir);

    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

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
    // Only a domain of the session's own account; false for any other.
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

    // Every domain, by name; DomainsOf with an empty account gives the same.
    std::vector<Domain> AllDomains();
    // An admin ends a session: the row goes and the change counter grows, so qeld notices.
    bool KickSession(const std::string& key, std::string& error);
    int SchemaVersion();
    // How many checks the verified-password cache answered without Argon2id.
    size_t CacheHits() const { return m_cacheHits; }

private:
    explicit SqliteStore(sqlite3* db);

    // The statement for this text, prepared once and kept; reset and unbound.
    sqlite3_stmt* Statement(const char* sql);
    bool Exec(const char* sql, std::string& error);
    bool Migrate(std::string& error);
    // Runs the change in one immediate transaction and, when it succeeds, counts it, as a
    // change to the account when one is named.
    template <typename Change>
    bool AdminChange(std::string& error, const std::string& account, Change change);
    // Steps a statement that returns no rows; false with SQLite's reason in why.
    bool Done(sqlite3_stmt* statement, std::string& why);
    bool StoredHash(const std::string& name, std::string& hash);
    bool AccountExists(const std::string& name);

    sqlite3* m_db = nullptr;
    std::map<std::string, sqlite3_stmt*> m_statements;
    VerifiedPasswordCache m_verified;
    size_t m_cacheHits = 0;
};
