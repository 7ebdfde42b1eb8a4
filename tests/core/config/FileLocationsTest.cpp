/*
 * Tests FileLocations::Decide, which picks the settings file, log file and download folder from an
 * injected Environment, and Prepare, which creates the folders it chose. DecideFor turns a table
 * row into an Environment. Variable lookups read the row's map, the program folder is fixed at
 * "/opt/qel/", and the writability probe returns the row's flag. The table shows the precedence:
 * an absolute QELCLIENT_HOME first, then systemd folders in service mode, then a writable program
 * folder, then XDG folders under $HOME or the account's home. The Prepare test creates real
 * folders under a temporary directory and checks their modes and its error text.
 */
#include "config/FileLocations.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace {

using Origin = FileLocations::Origin;

// One table row: the inputs Decide sees, and the origin and three paths expected back; what names
// the row in failure traces.
struct Case
{
    const char* what;
    // A name missing from this map reads as unset (nullptr), not as an empty value.
    std::map<std::string, std::string> variables;
    bool programWritable;
    bool serviceMode;
    Origin origin;
    const char* settings;
    const char* log;
    const char* downloads;
};

FileLocations DecideFor(const Case& c)
{
    FileLocations::Environment environment;
    // Captures the row by reference, and the returned pointer points into the row's map, so both
    // stay valid only while the row lives, which covers the Decide call below.
    environment.variable = [&c](const char* name) -> const char* {
        const auto it = c.variables.find(name);
        return it == c.variables.end() ? nullptr : it->second.c_str();
    };
    environment.programDirectory = "/opt/qel/";
    // The check also proves that Decide probes only the program folder for writability, passed
    // with its trailing slash.
    environment.writable = [&c](const std::string& folder) {
        EXPECT_EQ(folder, "/opt/qel/");
        return c.programWritable;
    };
    // The home used when HOME is unset, as the "no $HOME" row shows with "/home/pw/...".
    environment.passwdHome = "/home/pw";
    environment.serviceMode = c.serviceMode;
    return FileLocations::Decide(environment);
}

TEST(FileLocations, DecidesWhereFilesLive)
{
    const std::map<std::string, std::string> home = {{"HOME", "/home/u"}};
    // HOME is set here too, so the row outside service mode shows the fallback to XDG folders
    // under "/home/svc".
    const std::map<std::string, std::string> systemd = {{"HOME", "/home/svc"},
                                                        {"STATE_DIRECTORY", "/var/lib/QELClient"},
                                                        {"LOGS_DIRECTORY", "/var/log/QELClient"}};
    // The rows show these details. "/cfg/" and "/st" both gain exactly one slash before
    // "QelClient". A relative value such as "cfg", or one with "..", is dropped for the default
    // under HOME. "/var/lib/a:/var/lib/b" yields its first entry. Without LOGS_DIRECTORY the log
    // goes in the state folder. The download folder is always the folder holding the log.
    const Case cases[] = {
        {"writable program folder", home, true, false, Origin::ProgramDirectory,
         "/opt/qel/qelclient.dat", "/opt/qel/qelclient.log", "/opt/qel/"},
        {"read-only, no XDG variables", home, false, false, Origin::Xdg,
         "/home/u/.config/QelClient/qelclient.dat", "/home/u/.local/state/QelClient/qelclient.log",
         "/home/u/.local/state/QelClient/"},
        {"read-only, XDG variables",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg/"}, {"XDG_STATE_HOME", "/st"}},
         false,
         false,
         Origin::Xdg,
         "/cfg/QelClient/qelclient.dat",
         "/st/QelClient/qelclient.log",
         "/st/QelClient/"},
        {"relative XDG variables are ignored",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_STATE_HOME", "/a/../b"}},
         false,
         false,
         Origin::Xdg,
         "/home/u/.config/QelClient/qelclient.dat",
         "/home/u/.local/state/QelClient/qelclient.log",
         "/home/u/.local/state/QelClient/"},
        {"no $HOME: the account's home",
         {},
         false,
         false,
         Origin::Xdg,
         "/home/pw/.config/QelClient/qelclient.dat",
         "/home/pw/.local/state/QelClient/qelclient.log",
         "/home/pw/.local/state/QelClient/"},
        {"QELCLIENT_HOME over a writable folder",
         {{"QELCLIENT_HOME", "/srv/q/"}},
         true,
         false,
         Origin::Home,
         "/srv/q/qelclient.dat",
         "/srv/q/qelclient.log",
         "/srv/q/"},
        {"QELCLIENT_HOME over systemd",
         {{"QELCLIENT_HOME", "/srv/q"}, {"STATE_DIRECTORY", "/var/lib/QELClient"}},
         false,
         true,
         Origin::Home,
         "/srv/q/qelclient.dat",
         "/srv/q/qelclient.log",
         "/srv/q/"},
        {"relative QELCLIENT_HOME is ignored",
         {{"QELCLIENT_HOME", "q"}},
         true,
         false,
         Origin::ProgramDirectory,
         "/opt/qel/qelclient.dat",
         "/opt/qel/qelclient.log",
         "/opt/qel/"},
        {"systemd folders in service mode", systemd, false, true, Origin::Systemd,
         "/var/lib/QELClient/qelclient.dat", "/var/log/QELClient/qelclient.log",
         "/var/lib/QELClient/"},
        {"systemd folders over a writable folder", systemd, true, true, Origin::Systemd,
         "/var/lib/QELClient/qelclient.dat", "/var/log/QELClient/qelclient.log",
         "/var/lib/QELClient/"},
        {"systemd's first folder of a list, log beside the state without LogsDirectory",
         {{"STATE_DIRECTORY", "/var/lib/a:/var/lib/b"}},
         false,
         true,
         Origin::Systemd,
         "/var/lib/a/qelclient.dat",
         "/var/lib/a/qelclient.log",
         "/var/lib/a/"},
        {"systemd folders outside service mode count for nothing", systemd, false, false,
         Origin::Xdg, "/home/svc/.config/QelClient/qelclient.dat",
         "/home/svc/.local/state/QelClient/qelclient.log", "/home/svc/.local/state/QelClient/"},
        {"service mode without systemd folders", home, true, true, Origin::ProgramDirectory,
         "/opt/qel/qelclient.dat", "/opt/qel/qelclient.log", "/opt/qel/"},
    };
    for (const Case& c : cases) {
        // Tags every failure in this iteration with the row's name, since all rows share one test.
        SCOPED_TRACE(c.what);
        const FileLocations locations = DecideFor(c);
        EXPECT_EQ(locations.origin, c.origin);
        EXPECT_EQ(locations.settingsPath, c.settings);
        EXPECT_EQ(locations.logPath, c.log);
        EXPECT_EQ(locations.downloadDirectory, c.downloads);
    }
}

TEST(FileLocations, PrepareMakesPrivateFolders)
{
    test::TempDir dir;
    const std::string home = dir.Path() + "/home";
    // Only HOME matters here; the empty expected strings are never read by DecideFor or this test.
    const Case c{"", {{"HOME", home}}, false, false, Origin::Xdg, "", "", ""};
    const FileLocations locations = DecideFor(c);
    // With umask 0, the 0700 checked below comes from the mode Prepare requests; the old mask is
    // restored right after so later tests are unaffected.
    const mode_t old = umask(0);
    std::string error;
    EXPECT_TRUE(locations.Prepare(error)) << error;
    umask(old);
    // home itself did not exist before Prepare, so Prepare also creates missing parents, each with
    // mode 0700.
    for (const std::string& folder :
         {home, home + "/.config", home + "/.config/QelClient", home + "/.local/state/QelClient"}) {
        struct stat st
        {
        };
        ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
        // Masking with 07777 keeps the setuid, setgid and sticky bits, so 0700 also proves none of
        // them is set.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }

    // A file where a folder belongs: the failure names the path and the reason.
    test::WriteFile(dir.Path() + "/blocked", "");
    // HOME is a regular file, so making ".config" under it fails; the error reads "path: strerror
    // text".
    const Case blocked{"", {{"HOME", dir.Path() + "/blocked"}}, false, false, Origin::Xdg, "", "",
                       ""};
    EXPECT_FALSE(DecideFor(blocked).Prepare(error));
    EXPECT_EQ(error, dir.Path() + "/blocked/.config: Not a directory");
}

} // namespace
