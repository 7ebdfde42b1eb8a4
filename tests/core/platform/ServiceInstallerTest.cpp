/*
 * The fixture builds a small tree in a temporary directory and passes ServiceInstaller a Paths
 * that points into it: a unit folder, cron.d, a search folder with an executable cron, an empty
 * folder, and folders for shipped units. The systemctl callback records each call as one
 * space-joined string and returns a fixed status, and the uid callback reads m_uid. Tests then
 * compare the returned texts and flags, the files written or removed, and the recorded systemctl
 * calls.
 */
#include "platform/ServiceInstaller.h"
#include "platform/PlatformInfo.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kSystemd = PlatformInfo::kSystemd;
// On this platform id, installs write a cron.d entry instead of a unit.
constexpr int kCron = PlatformInfo::kWithoutSystemd;
// The space in the path makes quoting visible in the unit, the cron line and the command line.
const std::string kExe = "/opt/qel client/qelclient";

class ServiceInstallerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_dir.File("systemd"));
        std::filesystem::create_directories(m_dir.File("cron.d"));
        std::filesystem::create_directories(m_dir.File("sbin"));
        std::filesystem::create_directories(m_dir.File("empty"));
        std::filesystem::create_directories(m_dir.File("lib/systemd"));
        // Without this, the default search path would find no cron daemon, and cron installs would
        // be refused.
        MakeFile("sbin/cron", 0755);
    }

    void MakeFile(const std::string& name, mode_t mode)
    {
        test::WriteFile(m_dir.File(name), "#!/bin/sh\n");
        // The mode is set explicitly after writing, so 0644 really yields a non-executable file.
        chmod(m_dir.File(name).c_str(), mode);
    }

    // Every recorded systemctl call returns systemctlStatus. An empty search path means the
    // fixture's sbin folder.
    ServiceInstaller Installer(int systemctlStatus = 0, std::string cronSearchPath = "")
    {
        ServiceInstaller::Paths paths;
        paths.unitDir = m_dir.File("systemd");
        paths.cronDir = m_dir.File("cron.d");
        paths.cronSearchPath = cronSearchPath.empty() ? m_dir.File("sbin") : cronSearchPath;
        paths.stateDir = m_dir.File("state");
        paths.settingsSeed = m_dir.File("qelclient.dat");
        // The host's own package units stay out of the tests.
        paths.shippedUnitDirs = {m_dir.File("missing"), m_dir.File("lib/systemd")};
        // The uid is read when called, not when built, so a value set in m_uid applies to the
        // installer made after it.
        paths.effectiveUid = [this] { return m_uid; };
        paths.systemctl = [this, systemctlStatus](const std::vector<std::string>& args) {
            std::string call;
            for (const auto& arg : args)
                call += (call.empty() ? "" : " ") + arg;
            m_calls.push_back(call);
            return systemctlStatus;
        };
        return ServiceInstaller(paths);
    }

    test::TempDir m_dir;
    std::vector<std::string> m_calls;
    uid_t m_uid = 0;
};

TEST_F(ServiceInstallerTest, ServiceStartsFromTheSettingsOfTheInstallingClient)
{
    const std::string seeded = m_dir.File("state/qelclient.dat");
    test::WriteFile(m_dir.File("qelclient.dat"), "\nUSER_NAME=alice\n");
    // The settings file is copied into the state folder on install.
    ASSERT_EQ(Installer().Install(kSystemd, kExe).text, "安装服务成功");
    EXPECT_EQ(test::ReadFile(seeded), "\nUSER_NAME=alice\n");
    struct stat st
    {
    };
    ASSERT_EQ(stat(seeded.c_str(), &st), 0);
    // The copy gets mode 0600 and its folder 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(m_dir.File("state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // What the service has since stored is its own: a new install keeps it.
    Installer().Remove(kSystemd);
    test::WriteFile(m_dir.File("qelclient.dat"), "\nUSER_NAME=bob\n");
    ASSERT_EQ(Installer().Install(kSystemd, kExe).text, "安装服务成功");
    EXPECT_EQ(test::ReadFile(seeded), "\nUSER_NAME=alice\n");
}

TEST_F(ServiceInstallerTest, CommandLineQuotesThePath)
{
    EXPECT_EQ(ServiceInstaller::CommandLine(kExe), "\"/opt/qel client/qelclient\" -service");
}

TEST_F(ServiceInstallerTest, SystemdUnitInstallAndRemove)
{
    const auto installer = Installer();
    const auto first = installer.Install(kSystemd, kExe);
    EXPECT_EQ(first.text, "安装服务成功");
    EXPECT_TRUE(first.information);
    EXPECT_TRUE(first.succeeded);
    const std::string unit = test::ReadFile(installer.UnitPath());
    EXPECT_EQ(unit, ServiceInstaller::UnitText(kExe));
    for (const char* line :
         {"Description=VARNEK QELClient\n", "Type=notify\n",
          "ExecStart=\"/opt/qel client/qelclient\" -service\n",
          "After=network-online.target nss-lookup.target\n", "WatchdogSec=60\n",
          "ProtectSystem=strict\n", "StateDirectory=QELClient\n", "LogsDirectory=QELClient\n",
          "SyslogIdentifier=QELClient\n", "WantedBy=multi-user.target\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    EXPECT_EQ(unit.find("ReadWritePaths"), std::string::npos)
        << "the executable's folder stays read-only";
    // daemon-reload comes before enable on install, and on removal disable comes before
    // daemon-reload.
    EXPECT_EQ(m_calls, (std::vector<std::string>{"daemon-reload", "enable QELClient.service"}));

    // A second install leaves the existing unit byte for byte and is not counted as a success.
    const auto again = installer.Install(kSystemd, kExe);
    EXPECT_EQ(again.text, "服务已经存在");
    EXPECT_FALSE(again.succeeded);
    EXPECT_EQ(test::ReadFile(installer.UnitPath()), unit);

    m_calls.clear();
    const auto removed = installer.Remove(kSystemd);
    EXPECT_EQ(removed.text, "删除服务成功");
    EXPECT_FALSE(removed.information) << "shown with the warning icon, as it always was";
    EXPECT_TRUE(removed.succeeded);
    EXPECT_FALSE(test::FileExists(installer.UnitPath()));
    EXPECT_EQ(m_calls, (std::vector<std::string>{"disable QELClient.service", "daemon-reload"}));

    // Removing again reports that nothing is there.
    EXPECT_EQ(installer.Remove(kSystemd).text, "服务不存在");
}

// The package's unit and the one a build-folder client writes differ only in the path.
TEST_F(ServiceInstallerTest, ShippedUnitIsTheWrittenOne)
{
    EXPECT_EQ(test::ReadFile(QEL_SHIPPED_UNIT), ServiceInstaller::UnitText(QEL_SERVICE_PROGRAM));
    EXPECT_EQ(ServiceInstaller::UnitText(kExe).find('@'), std::string::npos);
}

TEST_F(ServiceInstallerTest, UnitSystemdRefusesIsNotLeftBehind)
{
    // With systemctl failing, the unit just written is deleted again.
    const auto installer = Installer(1);
    EXPECT_EQ(installer.Install(kSystemd, kExe).text, "安装服务失败");
    EXPECT_FALSE(test::FileExists(installer.UnitPath()));
}

// Install and remove as root and not, with and without the unit the package ships.
TEST_F(ServiceInstallerTest, ShippedUnitIsEnabledNotWritten)
{
    const std::string needsRoot = "管理服务需要管理员权限，请以管理员身份运行本程序";
    struct Case
    {
        const char* name;
        bool shipped;
        uid_t uid;
        int systemctlStatus;
        std::string installText;
        std::vector<std::string> installCalls;
        bool unitWritten;
        std::string removeText;
        std::vector<std::string> removeCalls;
    };
    // A shipped unit is enabled and started with --now and never copied into the unit folder.
    // Without root, both operations give the same text and call systemctl zero times. With
    // systemctl failing, the install and the removal each report their own failure text.
    const std::vector<Case> cases = {
        {"shipped, root",
         true,
         0,
         0,
         "安装服务成功",
         {"enable --now QELClient.service"},
         false,
         "删除服务成功",
         {"disable --now QELClient.service"}},
        {"shipped, systemctl fails",
         true,
         0,
         1,
         "安装服务失败",
         {"enable --now QELClient.service"},
         false,
         "不能删除服务",
         {"disable --now QELClient.service"}},
        {"shipped, not root", true, 1000, 0, needsRoot, {}, false, needsRoot, {}},
        {"written, root",
         false,
         0,
         0,
         "安装服务成功",
         {"daemon-reload", "enable QELClient.service"},
         true,
         "删除服务成功",
         {"disable QELClient.service", "daemon-reload"}},
        {"written, not root", false, 1000, 0, needsRoot, {}, false, needsRoot, {}},
    };
    const std::string shippedUnit = m_dir.File("lib/systemd/QELClient.service");
    const std::string seeded = m_dir.File("state/qelclient.dat");
    test::WriteFile(m_dir.File("qelclient.dat"), "\nUSER_NAME=alice\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a shipped unit or state folder, so whether the settings were
        // seeded reflects this case alone.
        std::filesystem::remove(shippedUnit);
        std::filesystem::remove_all(m_dir.File("state"));
        if (c.shipped)
            test::WriteFile(shippedUnit, "[Unit]\n");
        // Set before Installer is built, so the uid callback sees this case's user.
        m_uid = c.uid;
        m_calls.clear();
        const auto installer = Installer(c.systemctlStatus);

        const auto installed = installer.Install(kSystemd, kExe);
        EXPECT_EQ(installed.text, c.installText);
        EXPECT_EQ(installed.succeeded, c.installText == "安装服务成功");
        EXPECT_EQ(m_calls, c.installCalls);
        EXPECT_EQ(test::FileExists(installer.UnitPath()), c.unitWritten);
        // The service starts from the installing client's account either way.
        EXPECT_EQ(test::FileExists(seeded), c.installText == "安装服务成功");

        m_calls.clear();
        const auto removed = installer.Remove(kSystemd);
        EXPECT_EQ(removed.text, c.removeText);
        EXPECT_EQ(removed.succeeded, c.removeText == "删除服务成功");
        EXPECT_EQ(m_calls, c.removeCalls);
        EXPECT_FALSE(test::FileExists(installer.UnitPath()));
        // Removal never deletes the shipped unit, even when disabling succeeds.
        EXPECT_EQ(test::FileExists(shippedUnit), c.shipped) << "nothing shipped is deleted";
    }
}

TEST_F(ServiceInstallerTest, CronEntryInstallAndRemove)
{
    const auto installer = Installer();
    const auto installed = installer.Install(kCron, kExe);
    EXPECT_EQ(installed.text, "Service installed successfully !");
    EXPECT_TRUE(installed.information);
    // One @reboot line running the quoted command as root.
    EXPECT_EQ(test::ReadFile(installer.CronPath()),
              "@reboot root \"/opt/qel client/qelclient\" -service\n");
    EXPECT_EQ(installer.Install(kCron, kExe).text, "Service installed successfully !")
        << "the entry is simply written again";
    // The cron path never calls systemctl.
    EXPECT_TRUE(m_calls.empty());

    // Texts are compared exactly, including the leading space.
    EXPECT_EQ(installer.Remove(kCron).text, " Remove service successfully !");
    EXPECT_FALSE(test::FileExists(installer.CronPath()));
    EXPECT_EQ(installer.Remove(kCron).text, " Service not found !");
}

TEST_F(ServiceInstallerTest, CronEntryNeedsACronDaemon)
{
    // Neither the empty folder nor the missing one holds a cron daemon.
    const auto installer = Installer(0, m_dir.File("empty") + ":" + m_dir.File("missing"));
    const auto refused = installer.Install(kCron, kExe);
    EXPECT_EQ(refused.text,
              "No cron daemon (cron or crond) is installed - the QELClient service was not "
              "installed");
    EXPECT_FALSE(refused.information);
    EXPECT_FALSE(refused.succeeded);
    EXPECT_TRUE(refused.shown);
    // The refusal writes no entry and is still shown, with the warning flag.
    EXPECT_FALSE(test::FileExists(installer.CronPath())) << "no entry that nothing would read";
}

TEST_F(ServiceInstallerTest, FindsTheCronDaemon)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, mode_t>> files; // under the test folder
        std::string searchPath;                            // "@" stands for the test folder
        std::string found;                                 // relative to it; empty: none
    };
    // Folders are searched in order. Within a folder, cron is tried before crond. A hit must be an
    // executable regular file, so 0644 and a folder named cron do not count. busybox is not
    // accepted, empty entries are skipped, relative entries are ignored, and an empty path finds
    // nothing.
    const std::vector<Case> cases = {
        {"cron", {{"a/cron", 0755}}, "@/a", "a/cron"},
        {"cronie's crond", {{"a/crond", 0755}}, "@/a", "a/crond"},
        {"later folder", {{"b/crond", 0755}}, "@/a:@/b", "b/crond"},
        {"first folder wins", {{"a/crond", 0755}, {"b/cron", 0755}}, "@/a:@/b", "a/crond"},
        {"cron before crond", {{"a/cron", 0755}, {"a/crond", 0755}}, "@/a", "a/cron"},
        {"not executable", {{"a/cron", 0644}}, "@/a", ""},
        {"busybox alone", {{"a/busybox", 0755}}, "@/a", ""},
        {"a folder named cron", {{"a/cron/x", 0755}}, "@/a", ""},
        {"empty entries", {{"a/cron", 0755}}, "::@/a:", "a/cron"},
        {"relative entry skipped", {{"a/cron", 0755}}, "a", ""},
        {"nothing to search", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        for (const auto& [file, mode] : c.files) {
            std::filesystem::create_directories(
                std::filesystem::path(dir.File(file)).parent_path());
            test::WriteFile(dir.File(file), "#!/bin/sh\n");
            chmod(dir.File(file).c_str(), mode);
        }
        std::string searchPath = c.searchPath;
        // For example, "@/a:@/b" becomes "<dir>/a:<dir>/b". Each search resumes at the spot just
        // replaced.
        for (size_t at = searchPath.find('@'); at != std::string::npos;
             at = searchPath.find('@', at))
            searchPath.replace(at, 1, dir.Path());
        const std::string found = ServiceInstaller::FindCronDaemon(searchPath);
        // An empty expected name means the lookup must return the empty string.
        EXPECT_EQ(found, c.found.empty() ? "" : dir.File(c.found));
    }
}

// The texts go to people on Linux: nothing from another system's service manager.
TEST_F(ServiceInstallerTest, MessagesNameNoForeignParts)
{
    const auto installer = Installer();
    const auto noDaemon = Installer(0, m_dir.File("empty"));
    // Each install and each removal runs twice, so both the first and the repeat text are checked.
    const std::vector<std::string> texts = {
        installer.Install(kCron, kExe).text, installer.Install(kCron, kExe).text,
        installer.Remove(kCron).text,        installer.Remove(kCron).text,
        noDaemon.Install(kCron, kExe).text,  installer.Install(kSystemd, kExe).text,
        installer.Remove(kSystemd).text,     installer.Remove(kSystemd).text,
    };
    for (const auto& text : texts)
        for (const char* word : {"SCM", "Service Control", "registry", "Windows", "event log"})
            EXPECT_EQ(text.find(word), std::string::npos) << text;
}

TEST_F(ServiceInstallerTest, OddPathsAndPlatforms)
{
    const auto installer = Installer();
    // An empty program path gets its own text.
    EXPECT_EQ(installer.Install(kSystemd, "").text, "获取程序路径信息失败，不能安装服务");
    // A 2041-character path and an unknown platform each produce a result with shown false.
    EXPECT_FALSE(installer.Install(kSystemd, "/" + std::string(2040, 'x')).shown);
    EXPECT_FALSE(installer.Install(PlatformInfo::kUnknown, kExe).shown);
    EXPECT_FALSE(installer.Remove(PlatformInfo::kUnknown).shown);
}

// Without write access to the system folders (a user who is not root).
TEST_F(ServiceInstallerTest, WithoutPermission)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user; runs in CI";
    // 0755 lets the unprivileged child reach the test folder but not write in it.
    chmod(m_dir.Path().c_str(), 0755);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 3 marks a failed drop of privileges, apart from a wrong text (1).
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        // The fake uid callback still returns 0, so the installer passes its own root check and
        // meets the file system's refusal instead.
        const auto installer = Installer();
        const bool ok =
            installer.Install(kSystemd, kExe).text ==
                "打开服务管理器失败，请以管理员身份运行本程序" &&
            installer.Remove(kSystemd).text == "打开服务管理器失败，请以管理员身份运行本程序" &&
            installer.Install(kCron, kExe).text ==
                "Cannot write to " + m_dir.File("cron.d") +
                    " (run as root) - the QELClient service was not installed" &&
            installer.Remove(kCron).text ==
                "Cannot write to " + m_dir.File("cron.d") +
                    " (run as root) - the QELClient service was not unregistered";
        // The child reports through its exit status, because gtest expectations in a forked child
        // do not reach the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
