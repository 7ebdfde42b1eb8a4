/*
 * Tests MemoryStore on two things: account passwords checked against their stored hash, and
 * domains claimed by sessions, where the newest claim sets the address and the domain stays live
 * while any claiming session lasts. Hashing uses libsodium's minimum pwhash limits so the tests
 * run quickly.
 */
#include "server/MemoryStore.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace {

// Level defaults to 0 and expiry to empty, so tests name only the owning account and the domain.
Store::Domain MakeDomain(const std::string& name, const std::string& account, int level = 0,
                         const std::string& expiry = "")
{
    Store::Domain domain;
    domain.name = name;
    domain.account = account;
    domain.level = level;
    domain.expiry = expiry;
    return domain;
}

TEST(MemoryStore, PasswordsAreCheckedAgainstTheirHash)
{
    MemoryStore store(crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
    std::string error;
    ASSERT_TRUE(store.AddAccount("alice", "s3cret", error));
    // A second AddAccount for an existing name fails and leaves the first password in place, as
    // the cases below confirm.
    EXPECT_FALSE(store.AddAccount("alice", "other", error));
    const struct
    {
        const char* name;
        const char* password;
        bool ok;
    } cases[] = {{"alice", "s3cret", true},
                 {"alice", "s3cret ", false},
                 {"alice", "", false},
                 {"bob", "s3cret", false}};
    for (const auto& c : cases)
        EXPECT_EQ(store.CheckPassword(c.name, c.password), c.ok) << c.name << "/" << c.password;
    ASSERT_TRUE(store.SetPassword("alice", "new", error));
    EXPECT_FALSE(store.CheckPassword("alice", "s3cret"));
    EXPECT_TRUE(store.CheckPassword("alice", "new"));
}

TEST(MemoryStore, LastClaimWinsAndAnEndedSessionTakesTheLiveness)
{
    MemoryStore store(crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
    std::string error;
    ASSERT_TRUE(store.AddAccount("alice", "pw", error));
    ASSERT_TRUE(store.AddDomain(MakeDomain("a.example.net", "alice"), error));
    // A domain whose owner has no account is refused.
    EXPECT_FALSE(store.AddDomain(MakeDomain("b.example.net", "nobody"), error));
    // Fields are key, account, machine, address, port, startedMs and lastHeartbeatMs, so the ports
    // here are 1000 and 2000.
    const Store::Session first{"k1", "alice", "m1", "192.0.2.1", 1000, 0, 0};
    const Store::Session second{"k2", "alice", "m2", "192.0.2.2", 2000, 0, 0};
    store.PutSession(first);
    store.PutSession(second);
    ASSERT_TRUE(store.ClaimDomain("a.example.net", first));
    // Claiming an already claimed domain succeeds, and the later session's address and machine
    // replace the earlier ones.
    ASSERT_TRUE(store.ClaimDomain("a.example.net", second));
    EXPECT_FALSE(store.ClaimDomain("none.example.net", second));
    auto domain = store.FindDomain("a.example.net");
    EXPECT_EQ(domain->address, "192.0.2.2");
    EXPECT_EQ(domain->machine, "m2");

    const auto before = store.ChangeCount();
    EXPECT_TRUE(store.EndSession("k1"));
    EXPECT_TRUE(store.FindDomain("a.example.net")->live) << "k1 no longer held it";
    EXPECT_TRUE(store.EndSession("k2"));
    domain = store.FindDomain("a.example.net");
    EXPECT_FALSE(domain->live);
    // Once the last holding session ends, the domain goes not live but keeps the address it was
    // last claimed from.
    EXPECT_EQ(domain->address, "192.0.2.2");
    EXPECT_GT(store.ChangeCount(), before);
    // Ending a session that is already gone returns false.
    EXPECT_FALSE(store.EndSession("k2"));
}

} // namespace
