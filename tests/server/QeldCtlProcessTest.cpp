// qeldctl run as a process on a state directory, as an administrator runs it.
#include "server/SqliteStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using test::Outcome;

// Each test gets its own temp dir. The state directory sits inside it, and both qeldctl runs and
// direct SqliteStore opens use that same folder.
class QeldCtlProcessTest : public ::testing::Test
{
protected:
    // Runs qeldctl with these arguments and this standard input to its end. Argon2id takes
    // a moment; a hung tool is killed.
    Outcome Ctl(std::vector<std::string> args, const std::string& input = "")
    {
        // The executable path becomes argv[0]. Runs longer than 20 seconds count as hung.
        args.insert(args.begin(), QELDCTL_EXE);
        return test::RunToEnd(args, input, m_dir.Path(), 20s);
    }
    std::vector<std::string> With(std::vector<std::string> args) const
    {
        // --state-dir goes before the command, so option placement after the command is tested
        // separately.
        args.insert(args.begin(), {"--state-dir", StateDir()});
        return args;
    }
    std::string StateDir() const { return m_dir.File("state"); }
    // Opens the same state folder qeldctl uses. It returns null, and records a failure, when the
    // store cannot be opened.
    std::unique_ptr<SqliteStore> Store()
    {
        std::string error;
        auto store = SqliteStore::Open(StateDir(), error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    test::TempDir m_dir;
};

int Lines(const std::string& text)
{
    // The number of newlines, used as the line count of stderr.
    return test::CountOf(text, "\n");
}

TEST_F(QeldCtlProcessTest, CommandsPrintTheirResultAndExitCode)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string out; // the whole standard output; "*" when only err is checked
        std::string err; // stands in stderr; empty: stderr is empty
    };
    // Cases run in order against one state folder, and each one depends on the ones before it. For
    // example, the second "account add alice" fails because the first succeeded. Bob's password
    // has no trailing newline and is still taken. Names like "Home.Example.NET" and
    // "B.example.net" are stored and matched in lower case.
    const Case cases[] = {
        {{"account", "add", "alice"}, "pw-alice\n", 0, "account alice added\n", ""},
        {{"account", "add", "bob"}, "pw-bob", 0, "account bob added\n", ""},
        {{"account", "add", "alice"}, "other\n", 1, "", "qeldctl: account alice exists\n"},
        {{"account", "list"}, "", 0, "alice\nbob\n", ""},
        {{"account", "passwd", "bob"}, "pw-bob-2\n", 0, "password of bob changed\n", ""},
        {{"account", "passwd", "carol"}, "pw\n", 1, "", "qeldctl: no account carol\n"},
        {{"domain", "add", "alice", "Home.Example.NET", "--level", "2", "--expiry", "2027-01-31"},
         "",
         0,
         "domain home.example.net added to alice\n",
         ""},
        {{"domain", "add", "bob", "b.example.net"},
         "",
         0,
         "domain b.example.net added to bob\n",
         ""},
        {{"domain", "add", "bob", "home.example.net"},
         "",
         1,
         "",
         "qeldctl: domain home.example.net exists\n"},
        {{"domain", "add", "carol", "c.example.net"}, "", 1, "", "qeldctl: no account carol\n"},
        {{"domain", "list", "alice"},
         "",
         0,
         "home.example.net\talice\tlevel 2\texpiry 2027-01-31\taddress -\tmachine -\tidle\n",
         ""},
        {{"domain", "list"}, "", 0, "*", ""},
        {{"domain", "list", "carol"}, "", 1, "", "qeldctl: no account carol\n"},
        {{"domain", "remove", "B.example.net"}, "", 0, "domain b.example.net removed\n", ""},
        {{"domain", "remove", "b.example.net"}, "", 1, "", "qeldctl: no domain b.example.net\n"},
        {{"offer", "set", "3.10", "https://example.org/qel-3.10", "--force"},
         "",
         0,
         "offer 3.10 https://example.org/qel-3.10 forced\n",
         ""},
        {{"offer", "clear"}, "", 0, "offer cleared\n", ""},
        {{"sessions"}, "", 0, "", ""},
        {{"kick", "nope"}, "", 1, "", "qeldctl: no session nope\n"},
        {{"account", "remove", "bob"}, "", 0, "account bob removed\n", ""},
        {{"account", "remove", "bob"}, "", 1, "", "qeldctl: no account bob\n"},
        {{"account", "list"}, "", 0, "alice\n", ""},
    };
    for (const auto& c : cases) {
        const Outcome outcome = Ctl(With(c.args), c.input);
        std::string what;
        for (const auto& a : c.args)
            what += a + " ";
        EXPECT_EQ(outcome.code, c.code) << what << outcome.err;
        // The full domain list includes alice's domain, so only its exit code and empty stderr are
        // checked.
        if (c.out != "*") {
            EXPECT_EQ(outcome.out, c.out) << what;
        }
        // An empty expected err means stderr must be empty, not that it goes unchecked.
        if (c.err.empty())
            EXPECT_EQ(outcome.err, "") << what;
        else
            EXPECT_EQ(outcome.err, c.err) << what;
    }
    auto store = Store();
    ASSERT_TRUE(store);
    // The end state after every case: alice's first password still works, and bob was removed, so
    // his changed password no longer matches. Clearing the offer left an empty version.
    EXPECT_TRUE(store->CheckPassword("alice", "pw-alice"));
    EXPECT_FALSE(store->CheckPassword("bob", "pw-bob-2"));
    EXPECT_EQ(store->CurrentOffer().version, "");
}

TEST_F(QeldCtlProcessTest, KickEndsALiveSessionAndCountsTheChange)
{
    auto store = Store();
    ASSERT_TRUE(store);
    std::string error;
    ASSERT_TRUE(store->AddAccount("alice", "pw-alice", error));
    // The session is written directly into the store, so qeldctl finds it only through the shared
    // database.
    Store::Session s;
    s.key = "key-1";
    s.account = "alice";
    s.machine = "laptop";
    s.address = "198.51.100.7";
    s.port = 4000;
    s.startedMs = 1700000000000;
    s.lastHeartbeatMs = 1700000001000;
    ASSERT_TRUE(store->PutSession(s));
    const auto before = store->ChangeCount();

    Outcome outcome = Ctl(With({"sessions"}));
    EXPECT_EQ(outcome.code, 0);
    // A session line is tab-separated and joins address and port with a colon; the times are
    // printed as raw millisecond numbers.
    EXPECT_EQ(outcome.out, "key-1\talice\tlaptop\t198.51.100.7:4000\tstarted 1700000000000"
                           "\theartbeat 1700000001000\n");
    outcome = Ctl(With({"kick", "key-1"}));
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "session key-1 ended\n");
    // The open store, as qeld holds it, sees the kick.
    EXPECT_GT(store->ChangeCount(), before);
    // The kick removes the session record, not just its liveness.
    EXPECT_FALSE(store->FindSession("key-1"));
}

TEST_F(QeldCtlProcessTest, BadInputExitsTwoWithOneLine)
{
    // The first case needs one account so that commands naming alice fail on their arguments, not
    // on a missing account.
    ASSERT_EQ(Ctl(With({"account", "add", "alice"}), "pw-alice\n").code, 0);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"account", "list"}, // without --state-dir
        {"--state-dir"},
        {"--state-dir", "", "account", "list"},
        {"frobnicate"},
        {"account"},
        {"account", "rename", "alice"},
        {"account", "add"},
        {"account", "add", "a", "b"},
        {"account", "remove", "bad\x01name"},
        {"account", "list", "--force"},
        {"account", "remove", "alice", "--json"},
        {"domain", "add", "alice"},
        {"domain", "add", "alice", "bad_label.example.net"},
        {"domain", "add", "alice", "-x.example.net"},
        {"domain", "add", "alice", "x.example.net", "--level", "abc"},
        {"domain", "add", "alice", "x.example.net", "--level", "256"},
        {"domain", "add", "alice", "x.example.net", "--level"},
        {"domain", "add", "alice", "x.example.net", "--expiry", "2027-13-01"},
        {"domain", "add", "alice", "x.example.net", "--expiry", "27-1-1"},
        {"domain", "remove", "a..b"},
        {"domain", "list", "a", "b"},
        {"domain", "list", "--level", "3"},
        {"sessions", "extra"},
        {"offer"},
        {"offer", "set", "3.1"},
        {"offer", "set", "3.1", "ftp://example.org/x"},
        {"offer", "clear", "--force"},
        {"kick"},
        {"kick", "a", "b"},
        {"--unknown", "sessions"},
    };
    // Without --state-dir, qeldctl takes the service's folder when this machine has one.
    const bool serviceDir = test::FileExists("/var/lib/qeld");
    for (const auto& args : cases) {
        const bool noDir = args.size() == 2 && args[0] == "account" && args[1] == "list";
        if (noDir && serviceDir)
            continue;
        // Empty argument lists, lists that already begin with --state-dir, and the no-folder case
        // run as they stand. Every other case gets a valid --state-dir, so only the command part
        // is wrong.
        const bool withDir = !args.empty() && args[0] != "--state-dir" && !noDir;
        const Outcome outcome = Ctl(withDir ? With(args) : args);
        std::string what;
        for (const auto& a : args)
            what += a + " ";
        EXPECT_EQ(outcome.code, 2) << what << outcome.err;
        EXPECT_EQ(outcome.out, "") << what;
        EXPECT_EQ(Lines(outcome.err), 1) << what << outcome.err;
        // rfind with position 0 can match only at the start, so this checks that stderr begins
        // with "qeldctl: ".
        EXPECT_EQ(outcome.err.rfind("qeldctl: ", 0), 0u) << what << outcome.err;
    }
    // Nothing of it reached the database.
    auto store = Store();
    ASSERT_TRUE(store);
    // Only alice remains and no domain exists, which shows that no refused domain add wrote
    // anything.
    EXPECT_EQ(store->Accounts(), (std::vector<std::string>{"alice"}));
    EXPECT_TRUE(store->AllDomains().empty());
}

TEST_F(QeldCtlProcessTest, BadPasswordsFromStdinAreRefused)
{
    // Four inputs: no input, a blank line, 256 characters, and a password holding a control byte.
    // Each must be refused with code 2 and must not create the account.
    const std::vector<std::string> inputs = {"", "\n", std::string(256, 'p') + "\n", "p\x01w\n"};
    for (const auto& input : inputs) {
        const Outcome outcome = Ctl(With({"account", "add", "alice"}), input);
        EXPECT_EQ(outcome.code, 2) << input.size();
        EXPECT_EQ(Lines(outcome.err), 1) << outcome.err;
    }
    auto store = Store();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->Accounts().empty());
}

TEST_F(QeldCtlProcessTest, HelpNamesEveryCommand)
{
    for (const char* option : {"--help", "-h"}) {
        const Outcome outcome = Ctl({option});
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.err, "");
        // Each usage line, with its options, and the Exit codes section must appear in the help
        // text.
        for (const char* text :
             {"account add NAME", "account passwd NAME", "account remove NAME",
              "account list [--json]", "domain add NAME DOMAIN [--level N] [--expiry YYYY-MM-DD]",
              "domain remove DOMAIN", "domain list [NAME] [--json]", "sessions [--json]",
              "offer set VERSION URL [--force]", "offer clear", "kick KEY", "--state-dir DIR",
              "Exit codes"})
            EXPECT_NE(outcome.out.find(text), std::string::npos) << text;
    }
}

TEST_F(QeldCtlProcessTest, JsonListsHaveTheirShape)
{
    ASSERT_EQ(Ctl(With({"account", "add", "alice"}), "pw-alice\n").code, 0);
    ASSERT_EQ(Ctl(With({"account", "add", "bob"}), "pw-bob\n").code, 0);
    ASSERT_EQ(Ctl(With({"domain", "add", "alice", "a.example.net", "--level", "1"})).code, 0);
    ASSERT_EQ(Ctl(With({"domain", "add", "alice", "b.example.net", "--expiry", "2028-02-29"})).code,
              0);
    {
        auto store = Store();
        ASSERT_TRUE(store);
        Store::Session s{"k1", "alice",       "laptop",     "198.51.100.7",
                         4000, 1700000000000, 1700000002000};
        ASSERT_TRUE(store->PutSession(s));
        // Claiming makes a.example.net live, with k1's address, key and machine. b.example.net
        // stays unclaimed with empty fields.
        ASSERT_TRUE(store->ClaimDomain("a.example.net", s));
    }

    Outcome outcome = Ctl(With({"account", "list", "--json"}));
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    // Each account lists a count of its domains. Parsing both sides makes the comparison ignore
    // spacing.
    EXPECT_EQ(Json::parse(outcome.out), Json::parse(R"([{"name":"alice","domains":2},
                                                        {"name":"bob","domains":0}])"));

    outcome = Ctl(With({"domain", "list", "--json"}));
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(Json::parse(outcome.out), Json::parse(R"([
        {"name":"a.example.net","account":"alice","level":1,"expiry":"",
         "address":"198.51.100.7","claimedBy":"k1","machine":"laptop","live":true},
        {"name":"b.example.net","account":"alice","level":0,"expiry":"2028-02-29",
         "address":"","claimedBy":"","machine":"","live":false}])"));

    outcome = Ctl(With({"domain", "list", "bob", "--json"}));
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(Json::parse(outcome.out), Json::array());

    // --json is also accepted before the command.
    outcome = Ctl(With({"--json", "sessions"}));
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(Json::parse(outcome.out), Json::parse(R"([
        {"key":"k1","account":"alice","machine":"laptop","address":"198.51.100.7",
         "port":4000,"startedMs":1700000000000,"lastHeartbeatMs":1700000002000}])"));
}

TEST_F(QeldCtlProcessTest, PasswordFromATerminalIsNotEchoed)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string password;
        std::string result;
    };
    const Case cases[] = {
        {{"account", "add", "tina"}, "Typed-Secret-1", "account tina added"},
        {{"account", "passwd", "tina"}, "Typed-Secret-2", "password of tina changed"},
    };
    for (const auto& c : cases) {
        int master = -1;
        const std::vector<std::string> args = With(c.args);
        // forkpty gives the child a terminal as its controlling tty, so qeldctl reads the password
        // from a terminal and not from a pipe. The parent reads and writes through master.
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string exe = QELDCTL_EXE;
            std::vector<char*> argv{exe.data()};
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // execv returns only on failure, and _exit(127) then ends the child without running
            // the parent's test code.
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        std::string seen;
        char buffer[256];
        // Waits up to wait for output on the terminal and appends whatever one read returns. It
        // returns false on timeout or end of output.
        auto readSome = [&](std::chrono::milliseconds wait) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(wait.count())) > 0) {
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0)
                    seen.append(buffer, static_cast<size_t>(n));
                return n > 0;
            }
            return false;
        };
        // Typed once the prompt stands, so the echo is already off.
        for (int i = 0; i < 200 && seen.find("Password: ") == std::string::npos; ++i)
            readSome(50ms);
        ASSERT_NE(seen.find("Password: "), std::string::npos) << seen;
        const std::string typed = c.password + "\n";
        ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        // Waits at most 100 × 100 ms = 10 s for the success message.
        for (int i = 0; i < 100 && seen.find(c.result) == std::string::npos; ++i)
            readSome(100ms);
        int status = 0;
        waitpid(pid, &status, 0);
        close(master);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
        // If echo were on, the terminal would show the typed password and it would appear in seen.
        EXPECT_EQ(seen.find(c.password), std::string::npos) << "echoed: " << seen;
        EXPECT_NE(seen.find(c.result), std::string::npos) << seen;
    }
    auto store = Store();
    ASSERT_TRUE(store);
    // The passwd case replaced the first password, so only the second one works.
    EXPECT_TRUE(store->CheckPassword("tina", "Typed-Secret-2"));
    EXPECT_FALSE(store->CheckPassword("tina", "Typed-Secret-1"));
}

// Without --state-dir, the folder systemd names in $STATE_DIRECTORY.
TEST_F(QeldCtlProcessTest, FindsTheStateFolderFromSystemd)
{
    ASSERT_EQ(Ctl(With({"account", "add", "alice"}), "pw-alice\n").code, 0);
    // The variable is set only around this one run and removed right after, so other tests still
    // see no STATE_DIRECTORY.
    setenv("STATE_DIRECTORY", StateDir().c_str(), 1);
    const Outcome outcome = Ctl({"account", "list"});
    unsetenv("STATE_DIRECTORY");
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "alice\n");
}

// root on the service's folder (behind one only root may pass, as DynamicUser='s
// /var/lib/private) owned by the service's user: the database stays that user's.
TEST_F(QeldCtlProcessTest, RootActsAsTheOwnerOfTheServiceFolder)
{
    // chown to another uid needs root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string privateDir = m_dir.File("private");
    // A 0700 parent owned by root stands in for a folder that only root may pass.
    ASSERT_EQ(mkdir(privateDir.c_str(), 0700), 0);
    const std::string service = privateDir + "/qeld";
    ASSERT_EQ(mkdir(service.c_str(), 0700), 0);
    const uid_t owner = 61999; // a DynamicUser-like id with no name
    ASSERT_EQ(chown(service.c_str(), owner, owner), 0);

    Outcome outcome = Ctl({"--state-dir", service, "account", "add", "alice"}, "pw-alice\n");
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    outcome = Ctl({"--state-dir", service, "account", "list"});
    EXPECT_EQ(outcome.out, "alice\n") << outcome.err;
    // Each database file that exists must belong to the service's uid and give no access to group
    // or others. The -wal and -shm files may be absent.
    for (const std::string name : {"qeld.db", "qeld.db-wal", "qeld.db-shm"}) {
        struct stat info = {};
        if (stat((service + "/" + name).c_str(), &info) != 0)
            continue; // SQLite may have folded the log away
        EXPECT_EQ(info.st_uid, owner) << name;
        EXPECT_EQ(info.st_mode & 077, 0u) << name;
    }
    struct stat db = {};
    // The main database file must exist and belong to the service's uid.
    ASSERT_EQ(stat((service + "/qeld.db").c_str(), &db), 0);
    EXPECT_EQ(db.st_uid, owner);
}

} // namespace
