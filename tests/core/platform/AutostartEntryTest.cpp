// The desktop's autostart entry in a temporary XDG_CONFIG_HOME, read back by the
// desktop's own tools: desktop-file-validate checks it, gio launches it.
#include "platform/AutostartEntry.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

// SetUp points XDG_CONFIG_HOME at this test's directory, and TearDown restores the earlier value.
class AutostartEntryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The optional tells an unset variable apart from an empty one, so TearDown can unset
        // instead of setting it to "".
        if (const char* old = std::getenv("XDG_CONFIG_HOME"))
            m_oldConfig = old;
        setenv("XDG_CONFIG_HOME", m_dir.File("config").c_str(), 1);
    }
    void TearDown() override
    {
        if (m_oldConfig)
            setenv("XDG_CONFIG_HOME", m_oldConfig->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }

    std::string Entry() const { return m_dir.File("config/autostart/qelclient.desktop"); }

    // A program at path that writes its arguments, one a line, to out.
    void WriteRecorder(const std::string& path, const std::string& out)
    {
        // The script prints $0 and then each argument on its own line. Owner-only read, write and
        // execute permission makes it runnable.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        test::WriteFile(path,
                        "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                            out + "'\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    test::TempDir m_dir;
    std::optional<std::string> m_oldConfig;
};

TEST_F(AutostartEntryTest, PathFollowsXdgConfigHomeElseHome)
{
    EXPECT_EQ(AutostartEntry::Path(), Entry());
    // HOME is saved here because the loop overwrites it. An unset HOME comes back as an empty
    // string.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Both an empty and a relative XDG_CONFIG_HOME fall back to HOME/.config.
    for (const char* value : {"", "relative/config"}) {
        SCOPED_TRACE(value);
        setenv("XDG_CONFIG_HOME", value, 1);
        setenv("HOME", m_dir.Path().c_str(), 1);
        EXPECT_EQ(AutostartEntry::Path(), m_dir.File(".config/autostart/qelclient.desktop"));
    }
    setenv("HOME", home.c_str(), 1);
}

TEST_F(AutostartEntryTest, InstallWritesADesktopEntryAndRemoveTakesItAway)
{
    const std::string exe = "/opt/qel/qelclient";
    EXPECT_FALSE(AutostartEntry::Exists());
    ASSERT_TRUE(AutostartEntry::Install(exe, false));
    EXPECT_TRUE(AutostartEntry::Exists());
    // The whole file is compared byte for byte, and the path is quoted even without spaces.
    EXPECT_EQ(test::ReadFile(Entry()), "[Desktop Entry]\nType=Application\nName=QELClient\n"
                                       "Exec=\"/opt/qel/qelclient\"\nTerminal=false\n");
    struct stat info
    {
    };
    ASSERT_EQ(stat(Entry().c_str(), &info), 0);
    // Mode 0644 is expected on the entry.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // The atomic write leaves no temporary file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.File("config/autostart")),
                            std::filesystem::directory_iterator()),
              1);

    // A second Install over an existing entry rewrites it, here adding -up after the quoted path.
    ASSERT_TRUE(AutostartEntry::Install(exe, true));
    EXPECT_NE(test::ReadFile(Entry()).find("\nExec=\"/opt/qel/qelclient\" -up\n"),
              std::string::npos);

    EXPECT_TRUE(AutostartEntry::Remove());
    EXPECT_FALSE(AutostartEntry::Exists());
    EXPECT_FALSE(test::FileExists(Entry()));
    // Remove with no entry still counts as success.
    EXPECT_TRUE(AutostartEntry::Remove()) << "nothing left to remove";
}

TEST_F(AutostartEntryTest, RefreshFollowsAutomaticLoginOnlyWhenAnEntryExists)
{
    // With no entry, Refresh reports success and creates nothing.
    EXPECT_TRUE(AutostartEntry::Refresh("/opt/qel/qelclient", true));
    EXPECT_FALSE(AutostartEntry::Exists()) << "refresh never creates the entry";

    ASSERT_TRUE(AutostartEntry::Install("/opt/qel/qelclient", false));
    // true, false, true checks that -up is both added and taken away again.
    for (bool directLogin : {true, false, true}) {
        EXPECT_TRUE(AutostartEntry::Refresh("/opt/qel/qelclient", directLogin));
        EXPECT_EQ(test::ReadFile(Entry()),
                  AutostartEntry::Contents("/opt/qel/qelclient", directLogin));
        EXPECT_EQ(test::ReadFile(Entry()).find(" -up\n") != std::string::npos, directLogin);
    }
}

TEST_F(AutostartEntryTest, FailuresAreResultsNotCrashes)
{
    // A file where the folder should be.
    test::WriteFile(m_dir.File("config"), "not a folder");
    // A regular file named config makes config/autostart impossible to create.
    EXPECT_FALSE(AutostartEntry::Install("/opt/qel/qelclient", false));
    EXPECT_FALSE(AutostartEntry::Exists());
    std::filesystem::remove(m_dir.File("config"));
    EXPECT_FALSE(AutostartEntry::Install("relative/qelclient", false)) << "Exec needs a full path";
    EXPECT_FALSE(test::FileExists(Entry()));
}

TEST_F(AutostartEntryTest, ExecArgumentsAreQuotedAsTheDesktopEntryRulesSay)
{
    struct Case
    {
        const char* argument;
        const char* value; // as it stands in the file
    };
    // Inside the quotes, $, double quote, backtick and backslash each get a backslash, and the
    // file then doubles every backslash. So "$" becomes "\\$" and one backslash becomes four. "%"
    // is doubled to "%%", and a tab stays as it is.
    for (const auto& c : {
             Case{"/opt/qel/qelclient", R"("/opt/qel/qelclient")"},
             Case{"/home/li lei/QEL Client/qelclient", R"("/home/li lei/QEL Client/qelclient")"},
             Case{"/a/$HOME/b", R"("/a/\\$HOME/b")"},
             Case{"/a/\"q\"/`b`", R"("/a/\\"q\\"/\\`b\\`")"},
             Case{"/a\\b", R"("/a\\\\b")"},
             Case{"/100%/%f", R"("/100%%/%%f")"},
             Case{"/tab\there", R"("/tab\there")"},
         }) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(AutostartEntry::ExecArgument(c.argument), c.value);
    }
}

// The desktop's own reader runs the entry: the program starts with the arguments meant.
TEST_F(AutostartEntryTest, TheDesktopStartsTheProgramAtAPathWithSpacesAndSigns)
{
    const std::string out = m_dir.File("argv");
    // No percent sign here: GLib looks for the program before it undoes "%%".
    const std::string exe = m_dir.File("QEL Client $1 \"x\" `id` \\n/qelclient");
    WriteRecorder(exe, out);
    for (bool directLogin : {false, true}) {
        SCOPED_TRACE(directLogin);
        std::filesystem::remove(out);
        ASSERT_TRUE(AutostartEntry::Install(exe, directLogin));
        // Both tools must exit 0: desktop-file-validate accepts the entry, and gio launch starts
        // it.
        EXPECT_EQ(std::system(("desktop-file-validate '" + Entry() + "'").c_str()), 0);
        ASSERT_EQ(std::system(("gio launch '" + Entry() + "' >/dev/null 2>&1").c_str()), 0);
        // gio launch can return before the program writes, so the output is polled for up to 500 ×
        // 10 ms = 5 s.
        for (int i = 0; i < 500 && test::ReadFile(out).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The program must receive exactly its own path as $0, plus -up only when directLogin is
        // set.
        EXPECT_EQ(test::ReadFile(out), exe + "\n" + (directLogin ? "-up\n" : ""));
    }
}

} // namespace
