/*
 * Tests ClientSettings, which reads and writes a settings file of key=value lines: the values
 * given for absent or malformed entries, the exact text a save writes, and how a save behaves when
 * it fails or is killed. Most tests write a file through the fixture, load it into a fresh
 * ClientSettings and check it through the Getters table, so one table covers every key. Passwords
 * are stored in Base64 and checked against shared test vectors. The last tests cover the warnings
 * raised for lines that read differently than they appear, and the error texts for paths that
 * cannot be read or written.
 */
#include "config/ClientSettings.h"
#include "config/ProductInfo.h"
#include "platform/AtomicFile.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each LoadFile call replaces m_settings, so a reference it returned is only valid until the next
// call; the loops use it before loading again.
class ClientSettingsTest : public ::testing::Test
{
protected:
    std::string Path() const { return m_dir.File("qelclient.dat"); }

    ClientSettings& LoadFile(std::string_view content)
    {
        test::WriteFile(Path(), content);
        m_settings = std::make_unique<ClientSettings>(Path());
        EXPECT_TRUE(m_settings->Load());
        return *m_settings;
    }

    test::TempDir m_dir;
    std::unique_ptr<ClientSettings> m_settings;
};

// Each getter as text, so that one table covers every type.
struct Getter
{
    // Key name as written in the file.
    const char* key;
    // Reads the key through its typed getter and renders the result as text.
    std::function<std::string(ClientSettings&)> get;
    // The text the getter gives when the key is absent or empty.
    std::string fallback;
};

std::string B(bool b)
{
    // Renders a bool in the same form as the bool fallbacks in the table.
    return b ? "true" : "false";
}

// DOMAIN3 is read with index 3 and gives "" whenever no such domain is stored. USER_PASSWORD has
// no row here.
const std::vector<Getter>& Getters()
{
    static const std::string server = ProductInfo::kDefaultServer;
    static const std::vector<Getter> getters = {
        {"USER_NAME", [](ClientSettings& s) { return s.GetUserName(); }, ""},
        {"CLIENT_KEY", [](ClientSettings& s) { return s.GetClientKey(); }, ""},
        {"SERVER1", [](ClientSettings& s) { return s.GetServer1(); }, server},
        {"SERVER2", [](ClientSettings& s) { return s.GetServer2(); }, server},
        {"MAIN_PORT", [](ClientSettings& s) { return std::to_string(s.GetMainPort()); }, "9994"},
        {"ASS_PORT", [](ClientSettings& s) { return std::to_string(s.GetAssPort()); }, "9993"},
        {"DOMAIN_COUNT", [](ClientSettings& s) { return std::to_string(s.GetDomainCount()); }, "0"},
        {"DOMAIN3", [](ClientSettings& s) { return s.GetDomain(3); }, ""},
        {"SAVE_PASSWORD", [](ClientSettings& s) { return B(s.GetSavePassword()); }, "false"},
        {"AUTO_LOGIN", [](ClientSettings& s) { return B(s.GetAutoLogin()); }, "false"},
        {"SHOW_MAIN_AFTER_LOGIN", [](ClientSettings& s) { return B(s.GetShowMainAfterLogin()); },
         "true"},
        {"NOTIFY", [](ClientSettings& s) { return B(s.GetNotify()); }, "true"},
        {"ENABLE_UPNP", [](ClientSettings& s) { return B(s.GetEnableUpnp()); }, "false"},
        {"UPNP_LOCAL_ADDR", [](ClientSettings& s) { return s.GetUpnpLocalAddr(); }, ""},
        {"UPNP_LOCAL_PORT", [](ClientSettings& s) { return std::to_string(s.GetUpnpLocalPort()); },
         "80"},
        {"UPNP_EXTERN_PORT",
         [](ClientSettings& s) { return std::to_string(s.GetUpnpExternPort()); }, "80"},
    };
    return getters;
}

// Covers MAIN_PORT, ASS_PORT and both UPNP ports, plus DOMAIN_COUNT.
bool IsInt(const Getter& g)
{
    const std::string k = g.key;
    return k.ends_with("PORT") || k == "DOMAIN_COUNT";
}

// Read as numbers too, but held to the port range; see ServerPortsKeepOnlyRealPorts.
bool IsServerPort(const Getter& g)
{
    const std::string k = g.key;
    return k == "MAIN_PORT" || k == "ASS_PORT";
}

// A key counts as boolean when its fallback is "true" or "false".
bool IsBool(const Getter& g)
{
    return g.fallback == "true" || g.fallback == "false";
}

// A missing file loads successfully and yields every fallback. A key that is present with an empty
// value must give the same fallback.
TEST_F(ClientSettingsTest, GettersGiveDefaultsForAbsentAndEmptyValues)
{
    ClientSettings missing(m_dir.File("absent.dat"));
    ASSERT_TRUE(missing.Load());
    for (const auto& g : Getters()) {
        SCOPED_TRACE(g.key);
        EXPECT_EQ(g.get(missing), g.fallback);
        auto& empty = LoadFile(std::string("\n") + g.key + "=\n");
        EXPECT_EQ(g.get(empty), g.fallback);
    }
    EXPECT_EQ(missing.GetDefaultServer1(), ProductInfo::kDefaultServer);
    EXPECT_EQ(missing.GetDefaultServer2(), ProductInfo::kDefaultServer);
}

// Numbers keep their leading decimal part after optional blanks and a sign, and values past int
// clamp to 2147483647. Flags are true for any non-zero number. For example, " -7x" reads as -7 and
// as true, while "abc" reads as 0 and false.
TEST_F(ClientSettingsTest, NumbersAndFlagsReadTheDecimalPrefix)
{
    struct Case
    {
        const char* stored;
        const char* asInt;
        const char* asBool;
    };
    const Case cases[] = {
        {"abc", "0", "false"},
        {"1", "1", "true"},
        {"0", "0", "false"},
        {"2", "2", "true"},
        {" -7x", "-7", "true"},
        {"+12", "12", "true"},
        {"99999999999", "2147483647", "true"},
    };
    for (const auto& g : Getters()) {
        // Skips string keys, and the server ports, which have their own range rule.
        if ((!IsInt(g) && !IsBool(g)) || IsServerPort(g))
            continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(g.key) + "=" + c.stored);
            auto& settings = LoadFile(std::string("\n") + g.key + "=" + c.stored + "\n");
            EXPECT_EQ(g.get(settings), IsInt(g) ? c.asInt : c.asBool);
        }
    }
}

// A server port must be 1 to 65535 after the same prefix reading; anything else gives the key's
// default. For example, "80x" gives 80, while "65536" on MAIN_PORT gives 9994.
TEST_F(ClientSettingsTest, ServerPortsKeepOnlyRealPorts)
{
    struct Case
    {
        const char* stored;
        std::optional<int> port; // none: the key's default
    };
    const Case cases[] = {
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {" -7x", std::nullopt},
        {"65536", std::nullopt},
        {"70000", std::nullopt},
        {"99999999999", std::nullopt},
        {"abc", std::nullopt}, // no digits: 0, no port either
        {"1", 1},
        {"+12", 12},
        {"80x", 80},
        {"9994", 9994},
        {"65535", 65535},
    };
    for (const auto& g : Getters()) {
        if (!IsServerPort(g))
            continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(g.key) + "=" + c.stored);
            auto& settings = LoadFile(std::string("\n") + g.key + "=" + c.stored + "\n");
            EXPECT_EQ(g.get(settings), c.port ? std::to_string(*c.port) : g.fallback);
        }
    }
}

// Reading a key is enough for Save to write it, with an empty value. Keys are written in sorted
// order after a leading empty line, and USER_PASSWORD is written even though no getter read it.
// Loading those empty values back gives every fallback.
TEST_F(ClientSettingsTest, SaveWritesEveryKeyThatWasRead)
{
    ClientSettings settings(Path());
    ASSERT_TRUE(settings.Load());
    for (const auto& g : Getters())
        g.get(settings);
    ASSERT_TRUE(settings.Save());
    EXPECT_EQ(test::ReadFile(Path()),
              "\nASS_PORT=\nAUTO_LOGIN=\nCLIENT_KEY=\nDOMAIN3=\nDOMAIN_COUNT=\nENABLE_UPNP=\n"
              "MAIN_PORT=\nNOTIFY=\nSAVE_PASSWORD=\nSERVER1=\nSERVER2=\nSHOW_MAIN_AFTER_LOGIN=\n"
              "UPNP_EXTERN_PORT=\nUPNP_LOCAL_ADDR=\nUPNP_LOCAL_PORT=\nUSER_NAME=\n"
              "USER_PASSWORD=\n");
    ClientSettings again(Path());
    ASSERT_TRUE(again.Load());
    for (const auto& g : Getters())
        EXPECT_EQ(g.get(again), g.fallback) << g.key;
}

// Each vector with a password must decode from its encoding. Vectors whose encoding holds a CR are
// checked for decoding only. For the others, a save must write exactly that encoding, while both
// memory and a reload keep the plain password.
TEST_F(ClientSettingsTest, PasswordsRoundTripAsBase64)
{
    for (const auto& vector : test::Vectors()["settings_file"]) {
        if (!vector.contains("password"))
            continue;
        SCOPED_TRACE(vector["what"].get<std::string>());
        const std::string password = test::Bytes(vector["password"]);
        const std::string encoded = vector["encoded"];
        EXPECT_EQ(ClientSettings::DecodePassword(encoded), password);
        if (encoded.find('\r') != std::string::npos)
            continue;
        ClientSettings settings(Path());
        settings.SetPassword(password);
        ASSERT_TRUE(settings.Save());
        EXPECT_EQ(test::ReadFile(Path()), "\nUSER_PASSWORD=" + encoded + "\n");
        EXPECT_EQ(settings.GetPassword(), password) << "memory keeps the plain password";
        ClientSettings loaded(Path());
        ASSERT_TRUE(loaded.Load());
        EXPECT_EQ(loaded.GetPassword(), password);
    }
}

// Leftover characters decode to whole bytes only: two characters give one byte, three give two,
// and a single one is dropped. A character outside the Base64 alphabet still yields three bytes,
// as the expected value shows.
TEST_F(ClientSettingsTest, PasswordDecodingOfOddLengthsKeepsWholeBytes)
{
    EXPECT_EQ(ClientSettings::DecodePassword("UWVs"
                                             "UQ"),
              "QelQ");
    EXPECT_EQ(ClientSettings::DecodePassword("UWVs"
                                             "UWU"),
              "QelQe");
    EXPECT_EQ(ClientSettings::DecodePassword("UWVs"
                                             "U"),
              "Qel");
    EXPECT_EQ(ClientSettings::DecodePassword("U!Vs"), std::string("\x50\x05\x6c", 3));
}

TEST_F(ClientSettingsTest, WholeFileMatchesTheVectorBothWays)
{
    // The last settings_file vector holds a complete file, its values, and an LF form and a CR LF
    // form of the same file.
    const auto& vector = test::Vectors()["settings_file"].back();
    const std::string file = test::Bytes(vector["file"]);
    const auto& values = vector["values"];

    ClientSettings built(Path());
    built.SetUserName(test::Bytes(values["USER_NAME"]));
    built.SetPassword(test::Bytes(values["USER_PASSWORD"]));
    built.SetClientKey(test::Bytes(values["CLIENT_KEY"]));
    std::vector<std::string> domains;
    for (int i = 0; i < 12; ++i)
        domains.push_back(test::Bytes(values["DOMAIN" + std::to_string(i)]));
    built.SetDomains(domains);
    built.SetServer1(test::Bytes(values["SERVER1"]));
    built.SetServer2(test::Bytes(values["SERVER2"]));
    built.SetMainPort(9994);
    built.SetAssPort(9993);
    built.SetSavePassword(true);
    built.SetAutoLogin(true);
    built.SetShowMainAfterLogin(false);
    built.SetEnableUpnp(false);
    ASSERT_TRUE(built.Save());
    // Built from values, the saved file must match the vector's bytes exactly, compared as hex.
    EXPECT_EQ(test::ToHex(test::ReadFile(Path())), vector["file"]["hex"]);

    // Both forms load the same values, and saving after either gives the LF file byte for byte.
    for (const char* form : {"file", "file_crlf"}) {
        SCOPED_TRACE(form);
        auto& loaded = LoadFile(test::Bytes(vector[form]));
        EXPECT_EQ(loaded.GetUserName(), "alice.ddns");
        EXPECT_EQ(loaded.GetPassword(), "pa=ss;word");
        EXPECT_EQ(loaded.GetDomainCount(), 12);
        EXPECT_EQ(loaded.GetDomain(10), "lambda.example.net");
        EXPECT_EQ(loaded.GetServer2(), "ddns2.example.net");
        EXPECT_FALSE(loaded.GetShowMainAfterLogin());
        ASSERT_TRUE(loaded.Save());
        EXPECT_EQ(test::ReadFile(Path()), file) << "a load and save changes nothing";
    }
}

// Line breaks are stripped from plain values on save, so embedded text such as "AUTO_LOGIN=1"
// stays part of SERVER1 and adds no key. The password keeps its line break because it is stored in
// Base64.
TEST_F(ClientSettingsTest, ValuesFromTheServerCannotAddLines)
{
    ClientSettings settings(Path());
    settings.SetServer1("evil.example\nAUTO_LOGIN=1");
    settings.SetClientKey("k\r\nUSER_NAME=x");
    settings.SetDomains({"a.example\nDOMAIN_COUNT=9"});
    settings.SetPassword("two\nlines");
    ASSERT_TRUE(settings.Save());
    ClientSettings loaded(Path());
    ASSERT_TRUE(loaded.Load());
    EXPECT_FALSE(loaded.GetAutoLogin());
    EXPECT_EQ(loaded.GetServer1(), "evil.exampleAUTO_LOGIN=1");
    EXPECT_EQ(loaded.GetUserName(), "");
    EXPECT_EQ(loaded.GetDomainCount(), 1);
    EXPECT_EQ(loaded.GetPassword(), "two\nlines") << "the password is stored encoded";
}

// The second SetDomains removes DOMAIN2 to DOMAIN4 and rewrites DOMAIN_COUNT; no stale entry
// survives.
TEST_F(ClientSettingsTest, SetDomainsShrinksTheList)
{
    ClientSettings settings(Path());
    settings.SetDomains({"a", "b", "c", "d", "e"});
    settings.SetDomains({"x", "y"});
    ASSERT_TRUE(settings.Save());
    EXPECT_EQ(test::ReadFile(Path()), "\nDOMAIN0=x\nDOMAIN1=y\nDOMAIN_COUNT=2\nUSER_PASSWORD=\n");
}

// An empty server in the reply keeps the stored one; a non-empty one replaces it.
TEST_F(ClientSettingsTest, ReplyServersReplaceOnlyWhatTheyName)
{
    struct Case
    {
        const char* server1;
        const char* server2;
        const char* stored1;
        const char* stored2;
    };
    const Case cases[] = {
        {"a.example", "b.example", "a.example", "b.example"},
        {"", "", "mine.example", "mine2.example"},
        {"a.example", "", "a.example", "mine2.example"},
        {"", "b.example", "mine.example", "b.example"},
    };
    for (const Case& c : cases) {
        ClientSettings& settings = LoadFile("\nSERVER1=mine.example\nSERVER2=mine2.example\n");
        settings.SetReplyServers(c.server1, c.server2);
        EXPECT_EQ(settings.GetServer1(), c.stored1) << c.server1 << "," << c.server2;
        EXPECT_EQ(settings.GetServer2(), c.stored2) << c.server1 << "," << c.server2;
    }
}

// SetDomains must not iterate up to the stored count. It still drops the stale numbered key
// DOMAIN7, while DOMAINX, which has no number, survives.
TEST_F(ClientSettingsTest, AbsurdStoredDomainCountDoesNotStall)
{
    auto& settings = LoadFile("\nDOMAIN_COUNT=2147483647\nDOMAIN0=a\nDOMAIN7=b\nDOMAINX=c\n");
    settings.SetDomains({"z"});
    ASSERT_TRUE(settings.Save());
    EXPECT_EQ(test::ReadFile(Path()), "\nDOMAIN0=z\nDOMAINX=c\nDOMAIN_COUNT=1\nUSER_PASSWORD=\n");
}

TEST_F(ClientSettingsTest, OddFilesLoseOnlyWhatTheFormatLoses)
{
    // A first line that is not empty still counts; no trailing line break is needed.
    auto& plain = LoadFile("USER_NAME=bob\nMAIN_PORT=1");
    EXPECT_EQ(plain.GetUserName(), "bob");
    EXPECT_EQ(plain.GetMainPort(), 1);

    // A line without "=" swallows the next line's key, which then reads as absent.
    auto& joined = LoadFile("\nJUNK\nUSER_NAME=bob\nAUTO_LOGIN=1\n");
    EXPECT_EQ(joined.GetUserName(), "");
    EXPECT_TRUE(joined.GetAutoLogin());
    ASSERT_TRUE(joined.Save());
    EXPECT_NE(test::ReadFile(Path()).find("\nJUNK\nUSER_NAME=bob\n"), std::string::npos);
}

// The path is a directory: the load fails, and values set beforehand stay in memory.
TEST_F(ClientSettingsTest, UnreadableFileFailsTheLoadAndKeepsValues)
{
    ClientSettings settings(m_dir.Path()); // a directory: opens, but cannot be read
    settings.SetUserName("kept");
    EXPECT_FALSE(settings.Load());
    EXPECT_EQ(settings.GetUserName(), "kept");
}

// A file that already existed with mode 0644 ends up at 0600 after a save.
TEST_F(ClientSettingsTest, FileIsPrivateToItsOwner)
{
    test::WriteFile(Path(), "\nUSER_NAME=old\n");
    chmod(Path().c_str(), 0644);
    ClientSettings settings(Path());
    settings.SetPassword("secret");
    ASSERT_TRUE(settings.Save());
    struct stat st
    {
    };
    ASSERT_EQ(stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A save into a missing directory fails, but the new value stays in memory.
TEST_F(ClientSettingsTest, FailedSaveKeepsOldFileAndNewValues)
{
    const std::string old = "\nUSER_NAME=old\nUSER_PASSWORD=b2xk\n";
    test::WriteFile(Path(), old);
    ClientSettings missingDir(m_dir.File("no/such/dir/qelclient.dat"));
    missingDir.SetUserName("new");
    EXPECT_FALSE(missingDir.Save());
    EXPECT_EQ(missingDir.GetUserName(), "new");

    // A disk that fills up in the middle of the write: the file size limit makes every
    // write past 16 bytes fail, in a child so that the limit stays there.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // child. The child's exit status carries the result.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        ClientSettings settings(Path());
        settings.Load();
        settings.SetUserName(std::string(100, 'n'));
        const bool saved = settings.Save();
        _exit(!saved && settings.GetUserName() == std::string(100, 'n') ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The limit existed only in the child; the old file must be untouched.
    EXPECT_EQ(test::ReadFile(Path()), old);
}

TEST_F(ClientSettingsTest, ProcessKilledBeforeTheReplaceLeavesTheOldFileWhole)
{
    const std::string old = "\nUSER_NAME=old\n";
    test::WriteFile(Path(), old);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The callback runs inside the replace and kills the child before the new content takes
        // the file's place.
        ReplaceFileAtomically(Path(), "\nUSER_NAME=new\n", 0600, [] { raise(SIGKILL); });
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(test::ReadFile(Path()), old);

    ClientSettings settings(Path());
    ASSERT_TRUE(settings.Load());
    settings.SetUserName("after");
    // The killed child may have left its temporary file; a normal save must still succeed
    // afterwards.
    ASSERT_TRUE(settings.Save()) << "a stale temporary file does not block the next save";
    EXPECT_EQ(settings.GetUserName(), "after");
}

} // namespace

namespace {

// One file text, the lines that must be warned about, and a piece of text the first warning must
// contain.
struct WarningCase
{
    const char* what;
    const char* file;
    std::vector<int> lines; // of the warnings, in order
    const char* mark;       // a piece of the first warning's text
};

TEST_F(ClientSettingsTest, LinesReadOtherwiseThanMeantGiveOneWarningEach)
{
    // Clean files in LF and CR LF form, and one without a final line break, give no warning. Each
    // kind of odd line gives one warning on its own line number; the last case gives four, one per
    // line.
    const WarningCase cases[] = {
        {"clean file", "\nAUTO_LOGIN=1\nDOMAIN12=a.example\nUSER_PASSWORD=czNjcmV0\n", {}, ""},
        {"clean file, CR LF", "\r\nUSER_NAME=bob\r\nUSER_PASSWORD=YQ==\r\n", {}, ""},
        {"clean file, empty password and no last line break", "\nUSER_PASSWORD=", {}, ""},
        {"blanks before \"=\"", "\nUSER_NAME =bob\n", {2}, "空格"},
        {"blanks after \"=\"", "\nAUTO_LOGIN=1\nUSER_NAME= bob\n", {3}, "空格"},
        {"comment", "\n# my account\nUSER_NAME=bob\n", {2}, "“#”"},
        {"comment with \"=\"", "\n#USER_NAME=bob\n", {2}, "“#”"},
        {"unknown key", "\nUSER_NAME=bob\nUSERNAME=bob\n", {3}, "未知的键名“USERNAME”"},
        {"password not Base64", "\nUSER_PASSWORD=s3cret\n", {2}, "Base64"},
        {"password with a bad padding", "\nUSER_PASSWORD=a===\n", {2}, "Base64"},
        {"no empty first line", "USER_NAME=bob\nAUTO_LOGIN=1\n", {1}, "第一行应为空行"},
        {"line without \"=\" joins the next key", "\nJUNK\nUSER_NAME=bob\n", {2}, "并入"},
        {"empty line inside joins the next key", "\nAUTO_LOGIN=1\n\nUSER_NAME=bob\n", {3}, "并入"},
        {"trailing line without \"=\"", "\nUSER_NAME=bob\nJUNK\n\n\n", {3}, "忽略"},
        {"first line without \"=\" is skipped, not joined",
         "JUNK\nUSER_NAME=bob\n",
         {1},
         "第一行应为空行"},
        {"several", "USER_NAME =a\n#x=1\nFOO=2\nUSER_PASSWORD=!!\n", {1, 2, 3, 4}, "第一行"},
    };
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto& settings = LoadFile(c.file);
        const auto warnings = settings.LoadWarnings();
        std::vector<int> lines;
        for (const auto& warning : warnings)
            lines.push_back(warning.line);
        EXPECT_EQ(lines, c.lines);
        if (!warnings.empty()) {
            EXPECT_NE(warnings[0].text.find(c.mark), std::string::npos) << warnings[0].text;
            // WarningText places the file path and the line number in front of the warning's own
            // text.
            EXPECT_EQ(settings.WarningText(warnings[0]), "设置文件" + Path() + "第" +
                                                             std::to_string(warnings[0].line) +
                                                             "行：" + warnings[0].text);
        }
        // The checks only look: the values read exactly as the reading rules give them.
        KeyValueMap expected;
        // Builds the expected values by parsing a normalised copy: CRs removed, and a leading and
        // a trailing line break ensured. The settings must read these values exactly, so warnings
        // never change what is read.
        std::string text = c.file;
        std::erase(text, '\r');
        if (text.front() != '\n')
            text.insert(text.begin(), '\n');
        if (text.back() != '\n')
            text.push_back('\n');
        expected.Parse(text, "\n", "=");
        const std::string* name = expected.Find("USER_NAME");
        EXPECT_EQ(settings.GetUserName(), name ? *name : "");
        const std::string* password = expected.Find("USER_PASSWORD");
        EXPECT_EQ(settings.GetPassword(),
                  password ? ClientSettings::DecodePassword(*password) : std::string());
    }
}

// A file saved after every key was read, with a password and two domains, must reload without
// warnings.
TEST_F(ClientSettingsTest, FileTheClientWroteGivesNoWarning)
{
    ClientSettings settings(Path());
    for (const Getter& getter : Getters())
        getter.get(settings);
    settings.SetPassword("pw");
    settings.SetDomains({"a.example", "b.example"});
    ASSERT_TRUE(settings.Save());
    ClientSettings reread(Path());
    ASSERT_TRUE(reread.Load());
    EXPECT_TRUE(reread.LoadWarnings().empty()) << reread.LoadWarnings()[0].text;
}

// LastError gives the path, ": " and the system's reason text for both a failed load and a failed
// save.
TEST_F(ClientSettingsTest, FailuresNameThePathAndTheReason)
{
    ClientSettings unreadable(m_dir.Path());
    EXPECT_FALSE(unreadable.Load());
    EXPECT_EQ(unreadable.LastError(), m_dir.Path() + ": Is a directory");

    const std::string missingFolder = m_dir.File("gone/qelclient.dat");
    ClientSettings unwritable(missingFolder);
    EXPECT_FALSE(unwritable.Save());
    EXPECT_EQ(unwritable.LastError(), missingFolder + ": No such file or directory");
}

} // namespace
