// The store's writer killed with SIGKILL at random moments, a thousand times over: every
// write it reported committed is there afterwards, and the database stays whole.
#include "server/SqliteStore.h"
#include "tests/support/MemoryDir.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// One line per committed write, short enough to reach the pipe whole.
void Report(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        _exit(3);
}

// What qeld and qeldctl do to the store, in a loop until killed: an account now and then
// (Argon2id makes that slow), otherwise domains added and removed, sessions and heartbeat
// batches. Names carry the round, so that each is written once.
[[noreturn]] void Writer(const std::string& stateDir, int round, bool addAccount, int report)
{
    std::string error;
    auto store = SqliteStore::Open(stateDir, error);
    if (!store) {
        Report(report, "E " + error);
        _exit(2);
    }
    const std::string tag = std::to_string(round);
    if (addAccount && store->AddAccount("acct-" + tag, "pw-" + tag, error))
        Report(report, "A acct-" + tag);
    const std::vector<std::string> accounts = store->Accounts();
    if (accounts.empty())
        _exit(0);
    std::vector<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        Store::Session session;
        session.key = "s-" + tag + "-" + std::to_string(i);
        session.account = accounts[static_cast<size_t>(i) % accounts.size()];
        session.machine = "m-" + tag;
        session.address = "192.0.2.1";
        session.port = 1000 + i;
        if (store->PutSession(session)) {
            Report(report, "S " + session.key);
            keys.push_back(session.key);
        }
    }
    std::vector<std::string> added;
    for (int i = 0;; ++i) {
        const std::string name = "d-" + tag + "-" + std::to_string(i) + ".example";
        // As many removed as added, so that the file stays small over the rounds.
        switch (i % 3) {
        case 0: {
            Store::Domain domain;
            domain.name = name;
            domain.account = accounts[static_cast<size_t>(i) % accounts.size()];
            domain.expiry = "2030-01-01";
            if (store->AddDomain(domain, error)) {
                Report(report, "D " + name + " " + domain.account);
                added.push_back(name);
            }
            break;
        }
        case 1:
            // Said before: a kill after the commit leaves a removal nobody reported.
            if (added.size() > 3)
                Report(report, "R " + added.front());
            if (added.size() > 3 && store->RemoveDomain(added.front(), error)) {
                Report(report, "X " + added.front());
                added.erase(added.begin());
            }
            break;
        default: {
            std::vector<Store::Heard> heard;
            for (const auto& key : keys)
                heard.push_back({key, i});
            if (store->NoteHeartbeats(heard))
                for (const auto& key : keys)
                    Report(report, "H " + key + " " + std::to_string(i));
        }
        }
    }
}

// What the writers reported committed, over all rounds.
struct Committed
{
    std::set<std::string> accounts;
    std::map<std::string, std::string> domains; // name: account; none whose removal began
    std::set<std::string> removed;
    std::map<std::string, long> heartbeats; // session key: last value
    long adminChanges = 0;

    void Take(const std::string& text, std::string& failure)
    {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream in(line);
            std::string kind, name, value;
            in >> kind >> name >> value;
            if (kind == "A") {
                accounts.insert(name);
                ++adminChanges;
            } else if (kind == "D") {
                domains[name] = value;
                ++adminChanges;
            } else if (kind == "R") {
                domains.erase(name);
            } else if (kind == "X") {
                removed.insert(name);
                ++adminChanges;
            } else if (kind == "S") {
                heartbeats.emplace(name, 0);
            } else if (kind == "H") {
                heartbeats[name] = std::stol(value);
            } else {
                failure += line + "\n";
            }
        }
    }
};

// SQLite's own check of the file and of the foreign keys: "ok" and nothing.
std::string Integrity(const std::string& path)
{
    sqlite3* db = nullptr;
    std::string result;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open";
    }
    for (const char* sql : {"PRAGMA integrity_check", "PRAGMA foreign_key_check"}) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
            result += std::string(sql) + ": " + sqlite3_errmsg(db) + "\n";
        while (s && sqlite3_step(s) == SQLITE_ROW)
            result += reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) + std::string("\n");
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return result;
}

TEST(SqliteStoreKill, WriterKilledAtRandomMomentsLosesNoCommittedWrite)
{
    test::MemoryDir dir;
    const std::string stateDir = dir.File("state");
    std::mt19937 random(20261213);
    Committed committed;
    int accountRounds = 0;
    const auto started = Clock::now();
    for (int round = 0; round < 1000; ++round) {
        // An account takes an Argon2id hash: those rounds run long enough for it to finish,
        // mostly; the others kill within a few milliseconds of writes.
        const bool addAccount = committed.accounts.size() < 2 || round % 100 == 0;
        accountRounds += addAccount ? 1 : 0;
        std::uniform_int_distribution<int> delayUs(0, addAccount ? 400000 : 4000);
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            Writer(stateDir, round, addAccount, pipeFds[1]);
        }
        close(pipeFds[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        kill(child, SIGKILL);
        std::string reported;
        char buffer[4096];
        for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;)
            if (n > 0)
                reported.append(buffer, static_cast<size_t>(n));
            else if (errno != EINTR)
                break;
        close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0)
            << "round " << round << ": " << reported;
        std::string unknown;
        committed.Take(reported, unknown);
        Committed fresh;
        fresh.Take(reported, unknown);
        ASSERT_EQ(unknown, "") << "round " << round;

        ASSERT_EQ(Integrity(SqliteStore::DatabaseFile(stateDir)), "ok\n") << "round " << round;
        // What this round reported, and every hundredth round all that any round reported.
        const bool all = round % 100 == 99;
        std::string error;
        auto store = SqliteStore::Open(stateDir, error);
        ASSERT_TRUE(store) << "round " << round << ": " << error;
        const auto accounts = store->Accounts();
        for (const auto& name : all ? committed.accounts : fresh.accounts)
            ASSERT_TRUE(std::count(accounts.begin(), accounts.end(), name))
                << "round " << round << ": account " << name;
        for (const auto& [name, account] : all ? committed.domains : fresh.domains) {
            const auto domain = store->FindDomain(name);
            ASSERT_TRUE(domain && domain->account == account)
                << "round " << round << ": domain " << name;
        }
        for (const auto& name : all ? committed.removed : fresh.removed)
            ASSERT_FALSE(store->FindDomain(name)) << "round " << round << ": removed " << name;
        for (const auto& [key, value] : all ? committed.heartbeats : fresh.heartbeats) {
            const auto session = store->FindSession(key);
            ASSERT_TRUE(session) << "round " << round << ": session " << key;
            ASSERT_GE(session->lastHeartbeatMs, value) << "round " << round << ": " << key;
        }
        ASSERT_GE(store->ChangeCount(), committed.adminChanges) << "round " << round;
    }
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    std::printf("1000 kills in %lld ms: %zu accounts (%d rounds tried one), %zu domains kept, "
                "%zu removed, %zu sessions, %ld admin changes reported\n",
                static_cast<long long>(tookMs), committed.accounts.size(), accountRounds,
                committed.domains.size(), committed.removed.size(), committed.heartbeats.size(),
                committed.adminChanges);
    // The kills came both before and after commits.
    EXPECT_GE(committed.accounts.size(), 2u);
    EXPECT_GT(committed.domains.size(), 100u);
    EXPECT_GT(committed.removed.size(), 10u);
}

} // namespace

namespace {

Store::Domain Named(const std::string& name)
{
    Store::Domain domain;
    domain.name = name;
    domain.account = "alice";
    return domain;
}

// A disk that is full at the commit: the change fails, and once there is room both this
// connection and another one write again; nothing holds the write lock meanwhile.
TEST(SqliteStoreFull, FailedCommitLeavesTheStoreWritable)
{
    test::MemoryDir dir;
    const std::string stateDir = dir.File("state");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        auto store = SqliteStore::Open(stateDir, error);
        if (!store || !store->AddAccount("alice", "pw", error))
            _exit(10);
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t was = limit.rlim_cur;
        limit.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &limit);
        if (store->AddDomain(Named("full.example"), error))
            _exit(11);
        std::fprintf(stderr, "failed as it should: %s\n", error.c_str());
        limit.rlim_cur = was;
        setrlimit(RLIMIT_FSIZE, &limit);
        auto other = SqliteStore::Open(stateDir, error);
        if (!other)
            _exit(12);
        if (!other->AddDomain(Named("other.example"), error)) {
            std::fprintf(stderr, "other: %s\n", error.c_str());
            _exit(13);
        }
        if (!store->AddDomain(Named("room.example"), error)) {
            std::fprintf(stderr, "same: %s\n", error.c_str());
            _exit(14);
        }
        _exit(store->FindDomain("full.example") ? 15 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
