#include "server/SqliteStore.h"

#include "server/PasswordVerifier.h"

#include "server/NameRules.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Long enough for qeldctl and qeld to wait out each other's short writes.
constexpr int kBusyTimeoutMs = 5000;

// Each step takes the schema from the version before it to its own.
struct Migration
{
    // The schema version this step produces. Migrate runs a step only when this is above the
    // stored version, so the entries must stay in ascending order.
    int to;
    // One or more statements, run by sqlite3_exec inside Migrate's transaction.
    const char* sql;
};

// Steps are picked by their number. A database at version 1 runs only step 2; a fresh one runs
// both, in order.
const Migration kMigrations[] = {
    {1, "CREATE TABLE accounts (name TEXT PRIMARY KEY NOT NULL, hash TEXT NOT NULL);"
        "CREATE TABLE domains (name TEXT PRIMARY KEY NOT NULL,"
        " account TEXT NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,"
        " level INTEGER NOT NULL DEFAULT 0, expiry TEXT NOT NULL DEFAULT '',"
        " address TEXT NOT NULL DEFAULT '', claimed_by TEXT NOT NULL DEFAULT '',"
        " machine TEXT NOT NULL DEFAULT '', live INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX domains_by_account ON domains(account);"
        "CREATE INDEX domains_by_claim ON domains(claimed_by);"
        "CREATE TABLE sessions (key TEXT PRIMARY KEY NOT NULL, account TEXT NOT NULL,"
        " machine TEXT NOT NULL, address TEXT NOT NULL, port INTEGER NOT NULL,"
        " started INTEGER NOT NULL, last_heartbeat INTEGER NOT NULL);"
        "CREATE TABLE offer (id INTEGER PRIMARY KEY CHECK (id = 1), version TEXT NOT NULL,"
        " url TEXT NOT NULL, force INTEGER NOT NULL);"},
    // The admin's last change to each account, by the change count, for relogin requests.
    {2, "CREATE TABLE account_changes (name TEXT PRIMARY KEY NOT NULL, at INTEGER NOT NULL);"},
};

// Puts the statement back for its next use whatever way the caller leaves.
struct Reset
{
    // Null when preparing failed; the destructor then does nothing.
    sqlite3_stmt* statement;
    ~Reset()
    {
        if (statement) {
            // Rewinds the statement so the cached copy can run again. Clearing the bindings keeps
            // one call's values from carrying into the next use.
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    }
};

void Bind(sqlite3_stmt* s, int index, const std::string& text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string need not outlive the step. The
    // explicit length passes embedded zero bytes through.
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// A NULL column gives an empty string. The byte count is read after sqlite3_column_text, so the
// whole text is copied, embedded zero bytes included.
std::string Text(sqlite3_stmt* s, int column)
{
    const auto* text = sqlite3_column_text(s, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(s, column)))
                : std::string();
}

// Reads the columns in kDomainColumns' order; the two must change together.
Store::Domain DomainRow(sqlite3_stmt* s)
{
    Store::Domain d;
    d.name = Text(s, 0);
    d.account = Text(s, 1);
    d.level = sqlite3_column_int(s, 2);
    d.expiry = Text(s, 3);
    d.address = Text(s, 4);
    d.claimedBy = Text(s, 5);
    d.machine = Text(s, 6);
    d.live = sqlite3_column_int(s, 7) != 0;
    return d;
}

// The column order matches the SELECT lists in FindSession and Sessions.
Store::Session SessionRow(sqlite3_stmt* s)
{
    Store::Session session;
    session.key = Text(s, 0);
    session.account = Text(s, 1);
    session.machine = Text(s, 2);
    session.address = Text(s, 3);
    session.port = sqlite3_column_int(s, 4);
    session.startedMs = sqlite3_column_int64(s, 5);
    session.lastHeartbeatMs = sqlite3_column_int64(s, 6);
    return session;
}

// Ends with a space so that a WHERE or ORDER BY clause can be appended directly.
constexpr const char* kDomainColumns =
    "SELECT name, account, level, expiry, address, claimed_by, machine, live FROM domains ";

// Uses libsodium's string hash at its interactive limits. The output string carries the algorithm,
// the parameters and the salt, so a later check needs only this string.
bool HashPassword(const std::string& password, std::string& hash, std::string& error)
{
    char out[crypto_pwhash_STRBYTES];
    if (sodium_init() < 0 ||
        crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        error = "cannot hash the password (out of memory?)";
        return false;
    }
    hash = out;
    return true;
}

} // namespace

std::string SqliteStore::DatabaseFile(const std::string& stateDir)
{
    // The database sits directly in the state directory under a fixed name; SQLite puts its -wal
    // and -shm files beside it.
    return stateDir + "/qeld.db";
}

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& stateDir, std::string& error)
{
    // The 0700 mode applies only when the directory is made here; an existing directory keeps its
    // mode.
    if (mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create the state directory " + stateDir + ": " + std::strerror(errno);
        return nullptr;
    }
    const std::string path = DatabaseFile(stateDir);
    // Made 0600 before SQLite opens it; its -wal and -shm files take the same mode.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // The descriptor was needed only to create the file with its mode; SQLite opens the file
    // itself below.
    close(fd);
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE the file must already exist, which the open above ensures.
    // NOMUTEX means the connection does no locking of its own.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        // sqlite3_open_v2 may return a handle even when it fails, so the handle is closed either
        // way.
        error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    // From here the store owns db, so the early return below closes it through the destructor.
    std::unique_ptr<SqliteStore> store(new SqliteStore(db));
    // While another process holds the write lock, a statement retries for up to kBusyTimeoutMs
    // before failing with SQLITE_BUSY.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // foreign_keys is set per connection. It must be on for the domains' ON DELETE CASCADE to
    // remove an account's domains.
    if (!store->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     " PRAGMA foreign_keys=ON;",
                     error) ||
        !store->Migrate(error)) {
        error = path + ": " + error;
        return nullptr;
    }
    return store;
}

SqliteStore::SqliteStore(sqlite3* db) : m_db(db) {}

SqliteStore::~SqliteStore()
{
    // Every cached statement is finalized before sqlite3_close; an unfinalized statement would
    // keep the connection from closing.
    for (auto& [sql, statement] : m_statements)
        sqlite3_finalize(statement);
    sqlite3_close(m_db);
}

// Returns the cached statement for this SQL, or prepares and caches it. A failed prepare is not
// cached and returns null, so the next call tries again. SQLITE_PREPARE_PERSISTENT tells SQLite
// the statement will be kept and reused.
sqlite3_stmt* SqliteStore::Statement(const char* sql)
{
    auto it = m_statements.find(sql);
    if (it != m_statements.end())
        return it->second;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK)
        return nullptr;
    m_statements.emplace(sql, statement);
    return statement;
}

// Runs one or more ';'-separated statements. On failure it reports SQLite's message, or the
// connection's last error when no message was given.
bool SqliteStore::Exec(const char* sql, std::string& error)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    error = message ? message : sqlite3_errmsg(m_db);
    sqlite3_free(message);
    return false;
}

int SqliteStore::SchemaVersion()
{
    sqlite3_stmt* s = Statement("SELECT value FROM meta WHERE key = 'schema_version'");
    Reset reset{s};
    // Returns -1 when the meta table or its row is missing.
    return s && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
}

bool SqliteStore::Migrate(std::string& error)
{
    // Version 0 is the bare meta table; every later version is a step from the one before.
    if (!Exec("BEGIN IMMEDIATE;"
              "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY NOT NULL,"
              " value INTEGER NOT NULL);"
              "INSERT OR IGNORE INTO meta VALUES ('schema_version', 0), ('changes', 0);",
              error)) {
        // Undoes a partly made meta table when a later statement in the batch failed.
        Exec("ROLLBACK", error);
        return false;
    }
    int version = 0;
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(m_db, "SELECT value FROM meta WHERE key = 'schema_version'", -1, &s,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            version = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
    }
    std::string ignored;
    // A database written by a newer schema is left untouched rather than used with a layout this
    // code does not know.
    if (version > kSchemaVersion) {
        Exec("ROLLBACK", ignored);
        error = "the database has schema version " + std::to_string(version) +
                ", newer than this program's " + std::to_string(kSchemaVersion);
        return false;
    }
    // Example: a stored version of 1 skips step 1, then runs step 2 and its version update. COMMIT
    // applies them together, so a failure leaves the database at version 1.
    for (const Migration& step : kMigrations) {
        if (step.to <= version)
            continue;
        const std::string setVersion =
            "UPDATE meta SET value = " + std::to_string(step.to) + " WHERE key = 'schema_version';";
        if (!Exec(step.sql, error) || !Exec(setVersion.c_str(), error)) {
            error = "migration to version " + std::to_string(step.to) + " failed: " + error;
            Exec("ROLLBACK", ignored);
            return false;
        }
        version = step.to;
    }
    return Exec("COMMIT", error);
}

// Wraps an admin edit in one immediate transaction. change runs first and may refuse, with its
// reason in error. The 'changes' counter then rises by one, and for a named account
// account_changes records the new count. Example: with changes at 41, a password change sets it to
// 42 and that account's at to 42, so AccountsChangedSince(41) lists it. An empty account counts
// the change without naming anyone.
template <typename Change>
bool SqliteStore::AdminChange(std::string& error, const std::string& account, Change change)
{
    std::string ignored;
    // IMMEDIATE takes the write lock at once, so the checks inside change and the writes after
    // them see no edit from another process in between.
    if (!Exec("BEGIN IMMEDIATE", error))
        return false;
    if (!change(error)) {
        Exec("ROLLBACK", ignored);
        return false;
    }
    sqlite3_stmt* s = Statement("UPDATE meta SET value = value + 1 WHERE key = 'changes'");
    Reset reset{s};
    bool counted = s && sqlite3_step(s) == SQLITE_DONE;
    if (counted && !account.empty()) {
        // The upsert reads the counter just incremented within this same transaction.
        sqlite3_stmt* a = Statement("INSERT INTO account_changes (name, at) VALUES (?1,"
                                    " (SELECT value FROM meta WHERE key = 'changes'))"
                                    " ON CONFLICT (name) DO UPDATE SET at = excluded.at");
        Reset resetAccount{a};
        Bind(a, 1, account);
        counted = a && sqlite3_step(a) == SQLITE_DONE;
    }
    if (!counted) {
        error = sqlite3_errmsg(m_db);
        Exec("ROLLBACK", ignored);
        return false;
    }
    return Exec("COMMIT", error);
}

// For statements that return no rows; SQLITE_ROW counts as a failure too.
bool SqliteStore::Done(sqlite3_stmt* statement, std::string& why)
{
    if (sqlite3_step(statement) == SQLITE_DONE)
        return true;
    why = sqlite3_errmsg(m_db);
    return false;
}

// Reads the hash only to learn whether the row exists.
bool SqliteStore::AccountExists(const std::string& name)
{
    std::string hash;
    return StoredHash(name, hash);
}

// Returns false both when the account is missing and when the statement could not be prepared.
bool SqliteStore::StoredHash(const std::string& name, std::string& hash)
{
    sqlite3_stmt* s = Statement("SELECT hash FROM accounts WHERE name = ?1");
    Reset reset{s};
    if (!s)
        return false;
    Bind(s, 1, name);
    if (sqlite3_step(s) != SQLITE_ROW)
        return false;
    hash = Text(s, 0);
    return true;
}

bool SqliteStore::AddAccount(const std::string& name, const std::string& password,
                             std::string& error)
{
    if (!NameRules::IsAccountName(name)) {
        error = "an account name is 1 to 255 bytes without control characters";
        return false;
    }
    if (!NameRules::IsPassword(password)) {
        error = "a password is 1 to 255 bytes without control characters";
        return false;
    }
    // Hashed outside the transaction: the write lock is not held for Argon2id's time.
    std::string hash;
    if (!HashPassword(password, hash, error))
        return false;
    // Because the existence check runs inside the transaction, the check and the insert happen
    // together under the write lock.
    return AdminChange(error, name, [&](std::string& why) {
        if (AccountExists(name)) {
            why = "account " + name + " exists";
            return false;
        }
        sqlite3_stmt* s = Statement("INSERT INTO accounts (name, hash) VALUES (?1, ?2)");
        Reset reset{s};
        Bind(s, 1, name);
        Bind(s, 2, hash);
        if (!Done(s, why))
            return false;
        return true;
    });
}

bool SqliteStore::RemoveAccount(const std::string& name, std::string& error)
{
    const bool removed = AdminChange(error, name, [&](std::string& why) {
        // Its sessions end with it; its domains go by the foreign key.
        sqlite3_stmt* sessions = Statement("DELETE FROM sessions WHERE account = ?1");
        Reset resetSessions{sessions};
        Bind(sessions, 1, name);
        sqlite3_stmt* s = Statement("DELETE FROM accounts WHERE name = ?1");
        Reset reset{s};
        Bind(s, 1, name);
        // sqlite3_changes reflects the last statement run, the accounts delete. An account with no
        // sessions therefore still counts as removed.
        if (!Done(sessions, why) || !Done(s, why))
            return false;
        if (sqlite3_changes(m_db) == 0) {
            why = "no account " + name;
            return false;
        }
        return true;
    });
    // Drops what was remembered for this name, whatever the outcome of the removal.
    m_verified.Forget(name);
    return removed;
}

bool SqliteStore::SetPassword(const std::string& name, const std::string& password,
                              std::string& error)
{
    if (!NameRules::IsPassword(password)) {
        error = "a password is 1 to 255 bytes without control characters";
        return false;
    }
    // Checked before hashing, so an unknown name costs no Argon2id time. The update's change count
    // is checked again inside the transaction in case the account went away in between.
    if (!AccountExists(name)) {
        error = "no account " + name;
        return false;
    }
    std::string hash;
    if (!HashPassword(password, hash, error))
        return false;
    const bool changed = AdminChange(error, name, [&](std::string& why) {
        sqlite3_stmt* s = Statement("UPDATE accounts SET hash = ?2 WHERE name = ?1");
        Reset reset{s};
        Bind(s, 1, name);
        Bind(s, 2, hash);
        if (!Done(s, why))
            return false;
        if (sqlite3_changes(m_db) == 0) {
            why = "no account " + name;
            return false;
        }
        return true;
    });
    // Drops what was remembered for this name, whatever the outcome of the update.
    m_verified.Forget(name);
    return changed;
}

std::vector<std::string> SqliteStore::Accounts()
{
    std::vector<std::string> names;
    sqlite3_stmt* s = Statement("SELECT name FROM accounts ORDER BY name");
    Reset reset{s};
    while (s && sqlite3_step(s) == SQLITE_ROW)
        names.push_back(Text(s, 0));
    return names;
}

// Answers from the cache when this name, stored hash and password were verified before; otherwise
// it runs the full check and remembers a success. Failures are not remembered, so each wrong
// password costs a full check.
bool SqliteStore::CheckPassword(const std::string& name, const std::string& password)
{
    if (sodium_init() < 0)
        return false;
    std::string hash;
    if (!StoredHash(name, hash)) {
        PasswordVerifier::Verify("", password); // as slow as a wrong password
        return false;
    }
    // The lookup above is one indexed read; a changed hash makes the cached entry miss.
    if (m_verified.Knows(name, hash, password)) {
        ++m_cacheHits;
        return true;
    }
    if (!PasswordVerifier::Verify(hash, password))
        return false;
    m_verified.Remember(name, hash, password);
    return true;
}

// Returns an empty optional for an unknown account or a failed read.
std::optional<std::string> SqliteStore::PasswordHash(const std::string& name)
{
    std::string hash;
    if (!StoredHash(name, hash))
        return std::nullopt;
    return hash;
}

bool SqliteStore::AddDomain(const Domain& domain, std::string& error)
{
    // The name is stored in NormalDomain's form. FindDomain and RemoveDomain normalize too, so
    // they find it whatever form it was given in.
    const auto name = NameRules::NormalDomain(domain.name);
    if (!name) {
        error = "not a domain name: " + domain.name;
        return false;
    }
    // An empty expiry is allowed and stored as it is.
    if (!domain.expiry.empty() && !NameRules::IsDate(domain.expiry)) {
        error = "the expiry is not a YYYY-MM-DD date: " + domain.expiry;
        return false;
    }
    // Recorded under the owning account in account_changes.
    return AdminChange(error, domain.account, [&](std::string& why) {
        if (!AccountExists(domain.account)) {
            why = "no account " + domain.account;
            return false;
        }
        if (FindDomain(*name)) {
            why = "domain " + *name + " exists";
            return false;
        }
        sqlite3_stmt* s = Statement("INSERT INTO domains (name, account, level, expiry, address,"
                                    " claimed_by, machine, live) VALUES (?1, ?2, ?3, ?4, ?5, ?6,"
                                    " ?7, ?8)");
        Reset reset{s};
        Bind(s, 1, *name);
        Bind(s, 2, domain.account);
        sqlite3_bind_int(s, 3, domain.level);
        Bind(s, 4, domain.expiry);
        Bind(s, 5, domain.address);
        Bind(s, 6, domain.claimedBy);
        Bind(s, 7, domain.machine);
        sqlite3_bind_int(s, 8, domain.live ? 1 : 0);
        if (!Done(s, why))
            return false;
        return true;
    });
}

bool SqliteStore::RemoveDomain(const std::string& name, std::string& error)
{
    // The owner is looked up before the transaction so the change can be recorded against it. For
    // an unknown domain the owner stays empty, and the delete then fails with "no domain". A name
    // that does not normalize is tried as given.
    const std::string lower = NameRules::NormalDomain(name).value_or(name);
    const auto removed = FindDomain(lower);
    const std::string account = removed ? removed->account : std::string();
    return AdminChange(error, account, [&](std::string& why) {
        sqlite3_stmt* s = Statement("DELETE FROM domains WHERE name = ?1");
        Reset reset{s};
        Bind(s, 1, lower);
        if (!Done(s, why))
            return false;
        if (sqlite3_changes(m_db) == 0) {
            why = "no domain " + lower;
            return false;
        }
        return true;
    });
}

std::vector<Store::Domain> SqliteStore::DomainsOf(const std::string& account)
{
    // An empty account means every domain.
    if (account.empty())
        return AllDomains();
    // Built once, so every call passes Statement the same text.
    static const std::string sql = std::string(kDomainColumns) + "WHERE account = ?1 ORDER BY name";
    std::vector<Domain> domains;
    sqlite3_stmt* s = Statement(sql.c_str());
    Reset reset{s};
    if (!s)
        return domains;
    Bind(s, 1, account);
    while (sqlite3_step(s) == SQLITE_ROW)
        domains.push_back(DomainRow(s));
    return domains;
}

std::vector<Store::Domain> SqliteStore::AllDomains()
{
    static const std::string sql = std::string(kDomainColumns) + "ORDER BY name";
    std::vector<Domain> domains;
    sqlite3_stmt* s = Statement(sql.c_str());
    Reset reset{s};
    while (s && sqlite3_step(s) == SQLITE_ROW)
        domains.push_back(DomainRow(s));
    return domains;
}

std::optional<Store::Domain> SqliteStore::FindDomain(const std::string& name)
{
    // A name that does not normalize cannot be in the table, so the lookup returns empty without a
    // query.
    const auto lower = NameRules::NormalDomain(name);
    if (!lower)
        return std::nullopt;
    static const std::string sql = std::string(kDomainColumns) + "WHERE name = ?1";
    sqlite3_stmt* s = Statement(sql.c_str());
    Reset reset{s};
    if (!s)
        return std::nullopt;
    Bind(s, 1, *lower);
    if (sqlite3_step(s) != SQLITE_ROW)
        return std::nullopt;
    return DomainRow(s);
}

// Points a domain at a session's address and marks it live, but only when the domain belongs to
// the session's account. sqlite3_changes makes it return false for an unknown domain or another
// account's domain. It moves no change counter.
bool SqliteStore::ClaimDomain(const std::string& name, const Session& session)
{
    const auto lower = NameRules::NormalDomain(name);
    if (!lower)
        return false;
    sqlite3_stmt* s = Statement("UPDATE domains SET address = ?2, claimed_by = ?3, machine = ?4,"
                                " live = 1 WHERE name = ?1 AND account = ?5");
    Reset reset{s};
    if (!s)
        return false;
    Bind(s, 1, *lower);
    Bind(s, 2, session.address);
    Bind(s, 3, session.key);
    Bind(s, 4, session.machine);
    Bind(s, 5, session.account);
    return sqlite3_step(s) == SQLITE_DONE && sqlite3_changes(m_db) > 0;
}

bool SqliteStore::PutSession(const Session& session)
{
    // INSERT OR REPLACE means a key seen again overwrites its row, so each key has one row.
    sqlite3_stmt* s = Statement("INSERT OR REPLACE INTO sessions (key, account, machine, address,"
                                " port, started, last_heartbeat) VALUES (?1, ?2, ?3, ?4, ?5, ?6,"
                                " ?7)");
    Reset reset{s};
    if (!s)
        return false;
    Bind(s, 1, session.key);
    Bind(s, 2, session.account);
    Bind(s, 3, session.machine);
    Bind(s, 4, session.address);
    sqlite3_bind_int(s, 5, session.port);
    sqlite3_bind_int64(s, 6, session.startedMs);
    sqlite3_bind_int64(s, 7, session.lastHeartbeatMs);
    return sqlite3_step(s) == SQLITE_DONE;
}

// Deletes the session and marks every domain it claimed not live, in one transaction, without
// counting an admin change. It returns whether a row was there; the domains are marked either way.
bool SqliteStore::EndSession(const std::string& key)
{
    std::string error;
    if (!Exec("BEGIN IMMEDIATE", error))
        return false;
    sqlite3_stmt* s = Statement("DELETE FROM sessions WHERE key = ?1");
    sqlite3_stmt* domains = Statement("UPDATE domains SET live = 0 WHERE claimed_by = ?1");
    Reset reset{s}, resetDomains{domains};
    Bind(s, 1, key);
    Bind(domains, 1, key);
    const bool deleted = sqlite3_step(s) == SQLITE_DONE && sqlite3_changes(m_db) > 0;
    const bool marked = sqlite3_step(domains) == SQLITE_DONE;
    if (!marked || !Exec("COMMIT", error)) {
        Exec("ROLLBACK", error);
        return false;
    }
    return deleted;
}

// Has the same effect as EndSession, but goes through AdminChange with no account, so a reader
// polling ChangeCount learns of it. The existence check runs outside the transaction.
bool SqliteStore::KickSession(const std::string& key, std::string& error)
{
    if (!FindSession(key)) {
        error = "no session " + key;
        return false;
    }
    return AdminChange(error, "", [&](std::string& why) {
        sqlite3_stmt* s = Statement("DELETE FROM sessions WHERE key = ?1");
        sqlite3_stmt* domains = Statement("UPDATE domains SET live = 0 WHERE claimed_by = ?1");
        Reset reset{s}, resetDomains{domains};
        Bind(s, 1, key);
        Bind(domains, 1, key);
        if (!Done(s, why) || !Done(domains, why))
            return false;
        return true;
    });
}

// Writes the whole batch in one transaction, with one commit instead of one per session. A key
// with no row updates nothing and still counts as written. Any failed step rolls back the whole
// batch.
bool SqliteStore::NoteHeartbeats(const std::vector<Heard>& heard)
{
    std::string error;
    if (heard.empty())
        return true;
    if (!Exec("BEGIN IMMEDIATE", error))
        return false;
    sqlite3_stmt* s = Statement("UPDATE sessions SET last_heartbeat = ?2 WHERE key = ?1");
    bool written = s != nullptr;
    for (size_t i = 0; written && i < heard.size(); ++i) {
        // Reset each round so the statement can be bound again for the next key.
        Reset reset{s};
        Bind(s, 1, heard[i].key);
        sqlite3_bind_int64(s, 2, heard[i].lastHeartbeatMs);
        written = sqlite3_step(s) == SQLITE_DONE;
    }
    if (!written || !Exec("COMMIT", error)) {
        Exec("ROLLBACK", error);
        return false;
    }
    return true;
}

std::optional<Store::Session> SqliteStore::FindSession(const std::string& key)
{
    sqlite3_stmt* s = Statement("SELECT key, account, machine, address, port, started,"
                                " last_heartbeat FROM sessions WHERE key = ?1");
    Reset reset{s};
    if (!s)
        return std::nullopt;
    Bind(s, 1, key);
    if (sqlite3_step(s) != SQLITE_ROW)
        return std::nullopt;
    return SessionRow(s);
}

std::vector<Store::Session> SqliteStore::Sessions()
{
    std::vector<Session> sessions;
    sqlite3_stmt* s = Statement("SELECT key, account, machine, address, port, started,"
                                " last_heartbeat FROM sessions ORDER BY account, started, key");
    Reset reset{s};
    while (s && sqlite3_step(s) == SQLITE_ROW)
        sessions.push_back(SessionRow(s));
    return sessions;
}

// With no row there is no offer, and the default Offer is returned.
Store::Offer SqliteStore::CurrentOffer()
{
    Offer offer;
    sqlite3_stmt* s = Statement("SELECT version, url, force FROM offer WHERE id = 1");
    Reset reset{s};
    if (s && sqlite3_step(s) == SQLITE_ROW) {
        offer.version = Text(s, 0);
        offer.url = Text(s, 1);
        offer.force = sqlite3_column_int(s, 2) != 0;
    }
    return offer;
}

bool SqliteStore::SetOffer(const Offer& offer, std::string& error)
{
    // An empty version clears the offer; only a non-empty one needs a valid URL and version text.
    if (!offer.version.empty() && !NameRules::IsUrl(offer.url)) {
        error = "the offer's link is not an http or https URL: " + offer.url;
        return false;
    }
    if (!offer.version.empty() && !NameRules::IsPassword(offer.version)) {
        error = "a version is 1 to 255 bytes without control characters";
        return false;
    }
    return AdminChange(error, "", [&](std::string& why) {
        // The id = 1 check allows at most one row, so the table is cleared and rewritten rather
        // than updated.
        sqlite3_stmt* clear = Statement("DELETE FROM offer");
        Reset resetClear{clear};
        if (!Done(clear, why))
            return false;
        if (offer.version.empty())
            return true;
        sqlite3_stmt* s = Statement("INSERT INTO offer (id, version, url, force)"
                                    " VALUES (1, ?1, ?2, ?3)");
        Reset reset{s};
        Bind(s, 1, offer.version);
        Bind(s, 2, offer.url);
        sqlite3_bind_int(s, 3, offer.force ? 1 : 0);
        if (!Done(s, why))
            return false;
        return true;
    });
}

std::int64_t SqliteStore::ChangeCount()
{
    sqlite3_stmt* s = Statement("SELECT value FROM meta WHERE key = 'changes'");
    Reset reset{s};
    // Returns -1 when the counter cannot be read; stored counts start at 0.
    return s && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
}

// Lists the accounts whose last recorded change is above count, so passing the ChangeCount seen
// before gives those edited since. An account changed twice appears once, because the name is the
// primary key.
std::vector<std::string> SqliteStore::AccountsChangedSince(std::int64_t count)
{
    std::vector<std::string> names;
    sqlite3_stmt* s = Statement("SELECT name FROM account_changes WHERE at > ?1 ORDER BY name");
    Reset reset{s};
    if (!s)
        return names;
    sqlite3_bind_int64(s, 1, count);
    while (sqlite3_step(s) == SQLITE_ROW)
        names.push_back(Text(s, 0));
    return names;
}
