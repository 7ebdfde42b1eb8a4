// The store against a real SQLite file in a temporary directory, with a second connection
// standing in for the other process.
#include "server/SqliteStore.h"
#include "tests/support/TestSupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

namespace {

// Each test gets its own temporary directory. Every call to Open makes a separate connection to
// the same state directory, which is how the tests play the server and an admin tool at once.
class SqliteStoreTest : public ::testing::Test
{
protected:
    // A failed open is only an EXPECT here, so the test goes on with a null pointer; callers
    // follow with ASSERT_TRUE before using the store.
    std::unique_ptr<SqliteStore> Open()
    {
        std::string error;
        auto store = SqliteStore::Open(StateDir(), error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    // A path inside the temporary directory that nothing creates up front: Open makes it, and
    // tests that place files there first call mkdir themselves.
    std::string StateDir() const { return m_dir.File("state"); }
    // Reads both the main file and its -wal companion when present, so a search for plaintext also
    // covers pages written but not yet checkpointed into the database.
    std::string DbBytes() const
    {
        std::string bytes;
        for (const char* suffix : {"", "-wal"})
            if (test::FileExists(SqliteStore::DatabaseFile(StateDir()) + suffix))
                bytes += test::ReadFile(SqliteStore::DatabaseFile(StateDir()) + suffix);
        return bytes;
    }
    // Runs SQL on the file the way another program would.
    void Sql(const std::string& path, const char* sql)
    {
        sqlite3* db = nullptr;
        // Uses a handle of its own, independent of any store, and closes it before returning; an
        // ASSERT failing here ends only this helper, not the calling test.
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK)
            << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    test::TempDir m_dir;
};

// The port and times are fixed so tests can compare what comes back after a reopen; the heartbeat
// is 5000 ms after the start.
Store::Session MakeSession(const std::string& key, const std::string& account,
                           const std::string& machine, const std::string& address)
{
    Store::Session s;
    s.key = key;
    s.account = account;
    s.machine = machine;
    s.address = address;
    s.port = 4000;
    s.startedMs = 1700000000000;
    s.lastHeartbeatMs = 1700000005000;
    return s;
}

TEST_F(SqliteStoreTest, CreatesThePrivateDirectoryAndFileInWalMode)
{
    auto store = Open();
    ASSERT_TRUE(store);
    struct stat info
    {
    };
    ASSERT_EQ(stat(StateDir().c_str(), &info), 0);
    // Masking with 0777 drops the file-type bits from st_mode and leaves the permission bits:
    // owner-only for the directory, and below for the database and its -wal file.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(SqliteStore::DatabaseFile(StateDir()).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(store->SchemaVersion(), SqliteStore::kSchemaVersion);
    std::string error;
    ASSERT_TRUE(store->AddAccount("alice", "pw-alice", error)) << error;
    // WAL: the write sits in the -wal file beside the database.
    const std::string wal = SqliteStore::DatabaseFile(StateDir()) + "-wal";
    ASSERT_EQ(stat(wal.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SqliteStoreTest, AccountsCheckTheirPasswordsAndKeepOnlyHashes)
{
    auto store = Open();
    ASSERT_TRUE(store);
    std::string error;
    ASSERT_TRUE(store->AddAccount("alice", "Correct-Horse-17", error)) << error;
    ASSERT_TRUE(store->AddAccount("bob", "Battery-Staple-42", error)) << error;
    // A second account by the same name is refused, and the error text is checked word for word.
    EXPECT_FALSE(store->AddAccount("alice", "again", error));
    EXPECT_EQ(error, "account alice exists");

    struct Case
    {
        const char* name;
        const char* password;
        bool accepted;
    };
    // Names and passwords both match exactly: a changed letter case, another account's password,
    // an unknown name or an empty password each fail.
    const Case cases[] = {
        {"alice", "Correct-Horse-17", true},   {"alice", "correct-horse-17", false},
        {"alice", "Battery-Staple-42", false}, {"bob", "Battery-Staple-42", true},
        {"carol", "Correct-Horse-17", false},  {"alice", "", false},
        {"ALICE", "Correct-Horse-17", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store->CheckPassword(c.name, c.password), c.accepted)
            << c.name << " / " << c.password;
    // Compared as a whole vector, so the order of the names matters as well as the set.
    EXPECT_EQ(store->Accounts(), (std::vector<std::string>{"alice", "bob"}));

    // The new hash replaces the old one, so the first password stops working at once; an unknown
    // account gets its own error text.
    ASSERT_TRUE(store->SetPassword("alice", "New-Pass-99", error)) << error;
    EXPECT_FALSE(store->CheckPassword("alice", "Correct-Horse-17"));
    EXPECT_TRUE(store->CheckPassword("alice", "New-Pass-99"));
    EXPECT_FALSE(store->SetPassword("carol", "x-pass", error));
    EXPECT_EQ(error, "no account carol");

    ASSERT_TRUE(store->RemoveAccount("bob", error)) << error;
    EXPECT_FALSE(store->CheckPassword("bob", "Battery-Staple-42"));
    // Removing an account that is already gone fails.
    EXPECT_FALSE(store->RemoveAccount("bob", error));
    EXPECT_EQ(store->Accounts(), (std::vector<std::string>{"alice"}));

    // Closing the connection first lets SQLite checkpoint. DbBytes then reads whatever remains of
    // the database and its -wal file, in which no plaintext password may appear but the Argon2id
    // hash prefix must.
    store.reset();
    const std::string bytes = DbBytes();
    for (const char* clear : {"Correct-Horse-17", "Battery-Staple-42", "New-Pass-99"})
        EXPECT_EQ(bytes.find(clear), std::string::npos) << clear << " stands in the file";
    EXPECT_NE(bytes.find("$argon2id$"), std::string::npos);
}

TEST_F(SqliteStoreTest, RefusesBadAccountNamesAndPasswords)
{
    auto store = Open();
    ASSERT_TRUE(store);
    struct Case
    {
        std::string name;
        std::string password;
    };
    // Empty names and passwords, control characters, and 256-byte names or passwords are all
    // refused, each with an error and nothing stored. The NUL case uses the length-taking string
    // constructor, so the five bytes keep their embedded zero instead of ending at it.
    const Case cases[] = {
        {"", "pw"},
        {"a\nb", "pw"},
        {std::string(256, 'a'), "pw"},
        {"ok", ""},
        {"ok", "p\x01w"},
        {"ok", std::string(256, 'p')},
        {"tab\tname", "pw"},
        {std::string("nul\0x", 5), "pw"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(store->AddAccount(c.name, c.password, error)) << c.name;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_TRUE(store->Accounts().empty());
}

TEST_F(SqliteStoreTest, DomainsAreLowerCaseUniqueAndFollowTheLastClaim)
{
    auto store = Open();
    ASSERT_TRUE(store);
    std::string error;
    ASSERT_TRUE(store->AddAccount("alice", "pw-alice", error));
    ASSERT_TRUE(store->AddAccount("bob", "pw-bob", error));
    Store::Domain home;
    // Mixed case and a trailing dot on the way in; the lookup below shows the name stored
    // lower-case and without the dot.
    home.name = "Home.Example.NET.";
    home.account = "alice";
    home.level = 3;
    home.expiry = "2027-02-28";
    ASSERT_TRUE(store->AddDomain(home, error)) << error;

    struct Refused
    {
        std::string name;
        std::string account;
        std::string expiry;
    };
    // Each is refused for its own reason: a name already taken in any letter case and by any
    // account, an account that does not exist, a leading hyphen, an empty label, an underscore, an
    // expiry date that does not exist, and a 64-character label.
    const Refused refused[] = {
        {"home.example.net", "bob", ""},          {"HOME.example.net", "alice", ""},
        {"x.example.net", "carol", ""},           {"-bad.example.net", "alice", ""},
        {"bad..example.net", "alice", ""},        {"under_score.net", "alice", ""},
        {"x.example.net", "alice", "2027-02-30"}, {std::string(64, 'a') + ".net", "alice", ""},
    };
    for (const auto& r : refused) {
        Store::Domain d;
        d.name = r.name;
        d.account = r.account;
        d.expiry = r.expiry;
        EXPECT_FALSE(store->AddDomain(d, error)) << r.name;
    }

    // Found in any case. A domain nobody has claimed has no address and is not live, while level
    // and expiry come back as given.
    auto found = store->FindDomain("HOME.example.net");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "home.example.net");
    EXPECT_EQ(found->account, "alice");
    EXPECT_EQ(found->level, 3);
    EXPECT_EQ(found->expiry, "2027-02-28");
    EXPECT_EQ(found->address, "");
    EXPECT_FALSE(found->live);

    const auto laptop = MakeSession("k-laptop", "alice", "laptop", "198.51.100.7");
    const auto desk = MakeSession("k-desk", "alice", "desk", "203.0.113.9");
    const auto intruder = MakeSession("k-bob", "bob", "bobs", "192.0.2.66");
    ASSERT_TRUE(store->PutSession(laptop));
    ASSERT_TRUE(store->PutSession(desk));
    // A claim copies the session's address and machine onto the domain and records the session
    // key, which makes the domain live.
    ASSERT_TRUE(store->ClaimDomain("home.example.net", laptop));
    found = store->FindDomain("home.example.net");
    EXPECT_EQ(found->address, "198.51.100.7");
    EXPECT_EQ(found->machine, "laptop");
    EXPECT_EQ(found->claimedBy, "k-laptop");
    EXPECT_TRUE(found->live);

    // A second session of the same account takes the domain over, so the last claim wins; the name
    // matches regardless of case.
    ASSERT_TRUE(store->ClaimDomain("Home.Example.Net", desk));
    found = store->FindDomain("home.example.net");
    EXPECT_EQ(found->address, "203.0.113.9");
    EXPECT_EQ(found->machine, "desk");
    EXPECT_EQ(found->claimedBy, "k-desk");

    // Another account's session claims nothing.
    EXPECT_FALSE(store->ClaimDomain("home.example.net", intruder));
    // A claim on a name that does not exist fails too, and none of the refused claims changed the
    // stored address.
    EXPECT_FALSE(store->ClaimDomain("none.example.net", desk));
    EXPECT_EQ(store->FindDomain("home.example.net")->address, "203.0.113.9");

    // The claimer gone, the domain keeps its address but is no longer live.
    EXPECT_TRUE(store->EndSession("k-desk"));
    found = store->FindDomain("home.example.net");
    EXPECT_EQ(found->address, "203.0.113.9");
    EXPECT_FALSE(found->live);

    // DomainsOf lists per account. Removal ignores case like lookup does, and a second removal of
    // the same name fails.
    ASSERT_EQ(store->DomainsOf("alice").size(), 1u);
    EXPECT_TRUE(store->DomainsOf("bob").empty());
    ASSERT_TRUE(store->RemoveDomain("HOME.example.net", error)) << error;
    EXPECT_FALSE(store->FindDomain("home.example.net"));
    EXPECT_FALSE(store->RemoveDomain("home.example.net", error));
}

// Removing an account also deletes its domains and sessions, so neither lookup finds anything
// afterwards.
TEST_F(SqliteStoreTest, RemovingAnAccountTakesItsDomainsAndSessions)
{
    auto store = Open();
    ASSERT_TRUE(store);
    std::string error;
    ASSERT_TRUE(store->AddAccount("alice", "pw-alice", error));
    Store::Domain d;
    d.name = "a.example.net";
    d.account = "alice";
    ASSERT_TRUE(store->AddDomain(d, error));
    ASSERT_TRUE(store->PutSession(MakeSession("k1", "alice", "m", "192.0.2.1")));
    ASSERT_TRUE(store->RemoveAccount("alice", error)) << error;
    EXPECT_FALSE(store->FindDomain("a.example.net"));
    EXPECT_FALSE(store->FindSession("k1"));
}

// No account is created in this test, yet both sessions are stored. An empty machine, an IPv6
// address and port 65535 must all round-trip through the file.
TEST_F(SqliteStoreTest, SessionsSurviveReopening)
{
    auto store = Open();
    ASSERT_TRUE(store);
    auto one = MakeSession("k1", "alice", "laptop", "198.51.100.7");
    auto two = MakeSession("k2", "bob", "", "2001:db8::1");
    two.port = 65535;
    ASSERT_TRUE(store->PutSession(one));
    ASSERT_TRUE(store->PutSession(two));
    one.lastHeartbeatMs = 1700000060000;
    one.port = 4001;
    ASSERT_TRUE(store->PutSession(one)); // replaces by key
    // Still two rows, because the second put of k1 replaced the first.
    EXPECT_EQ(store->Sessions().size(), 2u);
    // Heartbeat times come in batches; a key that ended meanwhile is no failure.
    ASSERT_TRUE(store->NoteHeartbeats({{"k2", 1700000099000}, {"ended", 5}}));
    // The ended key neither failed the batch nor turned into a new session.
    EXPECT_FALSE(store->FindSession("ended"));
    EXPECT_FALSE(store->EndSession("nope"));

    // After closing and reopening, everything below is read back from the file, including k1's
    // replaced port and heartbeat.
    store.reset();
    store = Open();
    ASSERT_TRUE(store);
    auto found = store->FindSession("k1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->account, "alice");
    EXPECT_EQ(found->machine, "laptop");
    EXPECT_EQ(found->address, "198.51.100.7");
    EXPECT_EQ(found->port, 4001);
    EXPECT_EQ(found->startedMs, 1700000000000);
    EXPECT_EQ(found->lastHeartbeatMs, 1700000060000);
    ASSERT_TRUE(store->FindSession("k2"));
    EXPECT_EQ(store->FindSession("k2")->address, "2001:db8::1");
    EXPECT_EQ(store->FindSession("k2")->port, 65535);
    EXPECT_EQ(store->FindSession("k2")->lastHeartbeatMs, 1700000099000);

    EXPECT_TRUE(store->EndSession("k1"));
    EXPECT_FALSE(store->FindSession("k1"));
    ASSERT_EQ(store->Sessions().size(), 1u);
    EXPECT_EQ(store->Sessions()[0].key, "k2");
}

// With no offer set, CurrentOffer has empty fields. Each SetOffer replaces the whole offer: http
// and https URLs pass, while an ftp URL or one with a space is refused and leaves the previous
// offer in place.
TEST_F(SqliteStoreTest, OfferIsSetReplacedAndCleared)
{
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->CurrentOffer().version, "");
    std::string error;
    ASSERT_TRUE(store->SetOffer({"3.10", "https://example.org/qel-3.10.tar.gz", false}, error));
    ASSERT_TRUE(store->SetOffer({"3.11", "http://example.org/3.11", true}, error)) << error;
    auto offer = store->CurrentOffer();
    EXPECT_EQ(offer.version, "3.11");
    EXPECT_EQ(offer.url, "http://example.org/3.11");
    EXPECT_TRUE(offer.force);
    EXPECT_FALSE(store->SetOffer({"3.12", "ftp://example.org/x", false}, error));
    EXPECT_FALSE(store->SetOffer({"3.12", "https://exa mple.org/", false}, error));
    EXPECT_EQ(store->CurrentOffer().version, "3.11");
    // An empty offer clears it, so version, url and force all come back empty or false.
    ASSERT_TRUE(store->SetOffer({}, error));
    offer = store->CurrentOffer();
    EXPECT_EQ(offer.version, "");
    EXPECT_EQ(offer.url, "");
    EXPECT_FALSE(offer.force);
}

// Changes are made on admin and read on server, so the count must travel through the database
// rather than through connection state.
TEST_F(SqliteStoreTest, ChangeCountGrowsWithAdminChangesSeenByAnotherConnection)
{
    auto admin = Open();
    auto server = Open();
    ASSERT_TRUE(admin && server);
    std::string error;
    std::int64_t seen = server->ChangeCount();
    // Each admin change, made on one connection, is counted on the other, with the account
    // it touched.
    using Names = std::vector<std::string>;
    // Each change names the accounts AccountsChangedSince should report for that change alone. The
    // offer and the kick touch no account, so they report none.
    const struct
    {
        const char* what;
        std::function<bool()> change;
        Names accounts;
    } changes[] = {
        {"add account", [&] { return admin->AddAccount("alice", "pw-alice", error); }, {"alice"}},
        {"passwd", [&] { return admin->SetPassword("alice", "pw-two", error); }, {"alice"}},
        {"add domain",
         [&] {
             Store::Domain d;
             d.name = "a.example.net";
             d.account = "alice";
             return admin->AddDomain(d, error);
         },
         {"alice"}},
        {"remove domain", [&] { return admin->RemoveDomain("a.example.net", error); }, {"alice"}},
        {"offer",
         [&] {
             return admin->SetOffer({"3.2", "https://example.org/", false}, error);
         },
         {}},
        {"kick",
         [&] {
             // The server connection creates the session and the admin kicks it. Only the kick is
             // an admin change, and afterwards the session is gone.
             return server->PutSession(MakeSession("k9", "alice", "m", "192.0.2.1")) &&
                    admin->KickSession("k9", error);
         },
         {}},
        {"remove account", [&] { return admin->RemoveAccount("alice", error); }, {"alice"}},
    };
    // Kept so the whole run can be queried at once after the loop.
    const std::int64_t first = seen;
    for (const auto& c : changes) {
        ASSERT_TRUE(c.change()) << c.what << ": " << error;
        const std::int64_t now = server->ChangeCount();
        // Only growth is required, not a step of exactly one.
        EXPECT_GT(now, seen) << c.what;
        EXPECT_EQ(server->AccountsChangedSince(seen), c.accounts) << c.what;
        seen = now;
    }
    // Alice was touched five times over the loop but is listed once, and asking from the latest
    // count gives nothing.
    EXPECT_EQ(server->AccountsChangedSince(first), Names{"alice"});
    EXPECT_EQ(server->AccountsChangedSince(seen), Names{});
    EXPECT_FALSE(server->FindSession("k9"));

    // The server's own bookkeeping, and refused changes, count nothing.
    ASSERT_TRUE(admin->AddAccount("bob", "pw-bob", error));
    Store::Domain d;
    d.name = "b.example.net";
    d.account = "bob";
    ASSERT_TRUE(admin->AddDomain(d, error));
    // Bob's account and domain are added before this snapshot, so only what follows is measured.
    // Sessions put, claimed and ended by the server, a duplicate account and a kick of an ended
    // session must all leave the count unchanged.
    seen = admin->ChangeCount();
    const auto session = MakeSession("k1", "bob", "m", "192.0.2.1");
    EXPECT_TRUE(server->PutSession(session));
    EXPECT_TRUE(server->ClaimDomain("b.example.net", session));
    EXPECT_TRUE(server->EndSession("k1"));
    EXPECT_FALSE(admin->AddAccount("bob", "pw", error));
    EXPECT_FALSE(admin->KickSession("k1", error));
    EXPECT_EQ(admin->ChangeCount(), seen);

    // Counted changes outlive the connections.
    admin.reset();
    server.reset();
    // With both connections closed, a new one reads the same count back from the file.
    EXPECT_EQ(Open()->ChangeCount(), seen);
}

// CacheHits counts reuse: the first check of a password does the full hash, and only a repeat of
// the same correct password is a hit.
TEST_F(SqliteStoreTest, KnownPasswordsReverifyFromTheCacheUntilChangedElsewhere)
{
    auto server = Open();
    auto admin = Open();
    ASSERT_TRUE(server && admin);
    std::string error;
    ASSERT_TRUE(admin->AddAccount("alice", "first-pw", error));
    EXPECT_TRUE(server->CheckPassword("alice", "first-pw"));
    EXPECT_EQ(server->CacheHits(), 0u);
    EXPECT_TRUE(server->CheckPassword("alice", "first-pw"));
    EXPECT_EQ(server->CacheHits(), 1u);
    // A wrong password is never taken from the cache.
    EXPECT_FALSE(server->CheckPassword("alice", "first-pw "));
    EXPECT_EQ(server->CacheHits(), 1u);

    // Another process changes the password: the cached entry no longer matches.
    ASSERT_TRUE(admin->SetPassword("alice", "second-pw", error));
    EXPECT_FALSE(server->CheckPassword("alice", "first-pw"));
    // The new password verifies in full first, so hits stay at 1, then comes from the cache the
    // second time, making 2.
    EXPECT_TRUE(server->CheckPassword("alice", "second-pw"));
    EXPECT_TRUE(server->CheckPassword("alice", "second-pw"));
    EXPECT_EQ(server->CacheHits(), 2u);

    // Removed and added again with the old password: a new salt, a new hash.
    ASSERT_TRUE(admin->RemoveAccount("alice", error));
    EXPECT_FALSE(server->CheckPassword("alice", "second-pw"));
    ASSERT_TRUE(admin->AddAccount("alice", "second-pw", error));
    EXPECT_TRUE(server->CheckPassword("alice", "second-pw"));
    // Still 2: the entry cached before the removal is not used for the re-added account.
    EXPECT_EQ(server->CacheHits(), 2u);
}

TEST_F(SqliteStoreTest, MigratesAnOlderDatabaseAndRefusesANewerOne)
{
    // Version 0 as a hand-made file: the bare meta table, with changes already counted.
    ASSERT_EQ(mkdir(StateDir().c_str(), 0700), 0);
    // sqlite3_open creates the file but not its directory, hence the mkdir above.
    const std::string path = SqliteStore::DatabaseFile(StateDir());
    Sql(path, "CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);"
              "INSERT INTO meta VALUES ('schema_version', 0), ('changes', 41);");
    {
        auto store = Open();
        ASSERT_TRUE(store);
        // Open upgrades the file to kSchemaVersion and keeps the counted changes: 41 before, and
        // the one account added makes it 42.
        EXPECT_EQ(store->SchemaVersion(), SqliteStore::kSchemaVersion);
        EXPECT_EQ(store->ChangeCount(), 41);
        std::string error;
        ASSERT_TRUE(store->AddAccount("alice", "pw-alice", error)) << error;
        EXPECT_EQ(store->ChangeCount(), 42);
    }
    {
        // Opening again migrates nothing and keeps the rows.
        auto store = Open();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->Accounts(), (std::vector<std::string>{"alice"}));
    }
    // With a stored version of 99, Open fails and puts that number in the error.
    Sql(path, "UPDATE meta SET value = 99 WHERE key = 'schema_version'");
    std::string error;
    EXPECT_FALSE(SqliteStore::Open(StateDir(), error));
    EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;
}

TEST_F(SqliteStoreTest, RefusesAFileThatIsNotADatabase)
{
    ASSERT_EQ(mkdir(StateDir().c_str(), 0700), 0);
    // 4096 bytes of text with no SQLite header: Open must fail and say why rather than build a
    // store on it.
    test::WriteFile(SqliteStore::DatabaseFile(StateDir()), std::string(4096, 'x'));
    std::string error;
    EXPECT_FALSE(SqliteStore::Open(StateDir(), error));
    EXPECT_FALSE(error.empty());
}

TEST_F(SqliteStoreTest, BothConnectionsWriteWithoutBusyFailures)
{
    auto one = Open();
    auto two = Open();
    ASSERT_TRUE(one && two);
    std::string error;
    ASSERT_TRUE(one->AddAccount("alice", "pw-alice", error));
    // Two connections write at the same time: the busy timeout and immediate transactions
    // keep every write of both.
    bool sessionsOk = true, domainsOk = true;
    // Each thread uses only its own connection and its own flag, and the flags are read only after
    // both joins. The write is called before the flag is read, so one failure does not skip later
    // writes; with the flag first, && would skip every call after it.
    std::thread sessions([&] {
        for (int i = 0; i < 50; ++i)
            sessionsOk =
                one->PutSession(MakeSession("a" + std::to_string(i), "alice", "m", "::1")) &&
                sessionsOk;
    });
    std::thread domains([&] {
        std::string why;
        for (int i = 0; i < 50; ++i) {
            Store::Domain d;
            d.name = "d" + std::to_string(i) + ".example.net";
            d.account = "alice";
            domainsOk = two->AddDomain(d, why) && domainsOk;
        }
    });
    sessions.join();
    domains.join();
    EXPECT_TRUE(sessionsOk);
    EXPECT_TRUE(domainsOk);
    // Each count is read through the connection that did not write those rows.
    EXPECT_EQ(two->Sessions().size(), 50u);
    EXPECT_EQ(one->DomainsOf("alice").size(), 50u);
}

} // namespace
