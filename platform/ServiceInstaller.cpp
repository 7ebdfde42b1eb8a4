/*
 * Installs and removes the client's start at boot, working only through the folders, systemctl
 * runner and uid held in m_paths. Install and Remove choose the systemd path or the cron path by
 * platform id. On the systemd path, a unit the package ships is only enabled or disabled;
 * otherwise the code writes, enables and later deletes a unit file of its own. Every step returns
 * an Outcome whose text and flags tell the caller what to show, and shown set to false means stay
 * silent. Settings are copied into the state folder only when none are there yet.
 */
#include "platform/ServiceInstaller.h"

#include "platform/AtomicFile.h"
#include "platform/PlatformInfo.h"
#include "platform/UnitTemplate.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr const char* kNoManager = "打开服务管理器失败，请以管理员身份运行本程序";
constexpr const char* kNeedsRoot = "管理服务需要管理员权限，请以管理员身份运行本程序";

// EROFS counts as well, so a read-only unit folder gets the same message as a denied one.
bool IsPermissionError(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

bool Exists(const std::string& path)
{
    struct stat st
    {
    };
    // lstat does not follow links, so a dangling symbolic link still counts as existing and blocks
    // an install over it.
    return lstat(path.c_str(), &st) == 0;
}

// Whether this process may create and delete files in the folder.
bool MayWrite(const std::string& dir)
{
    // Creating or deleting an entry needs both write and search permission on the folder, and
    // access checks these against the real user id, not the effective one.
    return access(dir.c_str(), W_OK | X_OK) == 0;
}

bool IsExecutableFile(const std::string& path)
{
    struct stat st
    {
    };
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

} // namespace

ServiceInstaller::ServiceInstaller() : m_paths(Paths()) {}

std::string ServiceInstaller::CommandLine(const std::string& executable)
{
    return "\"" + executable + "\" -service";
}

std::string ServiceInstaller::UnitText(const std::string& executable)
{
    // The same text as the unit the package ships, with this executable's command line.
    std::string text = kUnitTemplate;
    const std::string placeholder = "@QEL_EXEC_START@";
    const size_t at = text.find(placeholder);
    // Only the first placeholder is replaced, and a template without one comes back unchanged.
    if (at != std::string::npos)
        text.replace(at, placeholder.size(), CommandLine(executable));
    return text;
}

std::string ServiceInstaller::CronText(const std::string& executable)
{
    // For /opt/q/qel this gives @reboot root "/opt/q/qel" -service followed by a newline.
    return "@reboot root " + CommandLine(executable) + "\n";
}

std::string ServiceInstaller::UnitPath() const
{
    return m_paths.unitDir + "/" + kServiceName + ".service";
}

std::string ServiceInstaller::CronPath() const
{
    return m_paths.cronDir + "/" + kServiceName;
}

std::string ServiceInstaller::ShippedUnitPath() const
{
    // Folders are tried in order and the first regular file wins; stat follows links, so a link to
    // a unit file counts too.
    for (const auto& dir : m_paths.shippedUnitDirs) {
        // Only an absolute folder: a relative one would depend on the current folder.
        if (dir.empty() || dir[0] != '/')
            continue;
        const std::string path = dir + "/" + kServiceName + ".service";
        struct stat st
        {
        };
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return path;
    }
    return {};
}

int ServiceInstaller::RunSystemctl(const std::vector<std::string>& arguments)
{
    std::vector<std::string> words = {"systemctl"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for systemctl. A failed spawn, or a child killed by a signal,
    // returns -1, which every caller treats as failure because it is nonzero.
    if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string ServiceInstaller::DefaultCronSearchPath()
{
    const char* path = std::getenv("PATH");
    return std::string(path ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin";
}

std::string ServiceInstaller::FindCronDaemon(const std::string& searchPath)
{
    // Debian's cron and cronie's crond read /etc/cron.d with "@reboot"; busybox crond
    // reads neither, so it does not count.
    size_t start = 0;
    // The test is <= so that the entry after the last colon, or the whole string when there is no
    // colon, is still visited. For "/usr/bin:" the entries are "/usr/bin" and "", and the empty
    // one is skipped.
    while (start <= searchPath.size()) {
        const size_t colon = std::min(searchPath.find(':', start), searchPath.size());
        const std::string dir = searchPath.substr(start, colon - start);
        start = colon + 1;
        // An empty or relative entry would depend on the current folder.
        if (dir.empty() || dir[0] != '/')
            continue;
        for (const char* name : {"cron", "crond"}) {
            const std::string candidate = dir + "/" + name;
            if (IsExecutableFile(candidate))
                return candidate;
        }
    }
    return {};
}

ServiceInstaller::Outcome ServiceInstaller::Install(int platformId,
                                                    const std::string& executable) const
{
    if (executable.empty())
        return {"获取程序路径信息失败，不能安装服务", false};
    // Keeps the command line within the buffer. A 2035-byte path gives 2035 + 9 + 4 = 2048, which
    // is refused with shown false, so the user sees no message.
    if (executable.size() + std::string(" -service").size() + 4 >= kCommandLineBuffer)
        return {"", false, false};
    if (platformId == PlatformInfo::kSystemd)
        return InstallUnit(executable);
    if (platformId == PlatformInfo::kWithoutSystemd)
        return InstallCron(executable);
    return {"", false, false};
}

ServiceInstaller::Outcome ServiceInstaller::Remove(int platformId) const
{
    if (platformId == PlatformInfo::kSystemd)
        return RemoveUnit();
    if (platformId == PlatformInfo::kWithoutSystemd)
        return RemoveCron();
    return {"", false, false};
}

ServiceInstaller::Outcome ServiceInstaller::InstallUnit(const std::string& executable) const
{
    // A shipped unit takes precedence, and its root check runs inside EnableShippedUnit. The
    // checks below only guard writing a unit of our own.
    if (!ShippedUnitPath().empty())
        return EnableShippedUnit();
    if (!MayWrite(m_paths.unitDir))
        return {kNoManager, false};
    if (m_paths.effectiveUid() != 0)
        return {kNeedsRoot, false};
    // An existing file is never overwritten, so a second install fails here.
    if (Exists(UnitPath()))
        return {"服务已经存在", false};
    // errno is read right after the failed write: a denied or read-only folder maps to kNoManager,
    // and any other error maps to the generic failure.
    if (!ReplaceFileAtomically(UnitPath(), UnitText(executable), 0644))
        return {IsPermissionError(errno) ? kNoManager : "安装服务失败", false};
    if (m_paths.systemctl({"daemon-reload"}) != 0 ||
        m_paths.systemctl({"enable", std::string(kServiceName) + ".service"}) != 0) {
        // A unit systemd would not take is not left behind half installed.
        unlink(UnitPath().c_str());
        m_paths.systemctl({"daemon-reload"});
        return {"安装服务失败", false};
    }
    SeedSettings();
    return {"安装服务成功", true, true, true};
}

bool ServiceInstaller::SeedSettings() const
{
    // Returns false, meaning nothing was written, when no seed is set, when settings already
    // exist, or on any read, folder or write error.
    if (m_paths.settingsSeed.empty())
        return false;
    const std::string target = m_paths.stateDir + "/qelclient.dat";
    if (Exists(target))
        return false;
    const int fd = open(m_paths.settingsSeed.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char block[4096];
    ssize_t n = 0;
    // The whole seed is read into memory first. n ends at 0 at end of file, or below 0 on a read
    // error.
    while ((n = read(fd, block, sizeof block)) > 0)
        text.append(block, static_cast<size_t>(n));
    close(fd);
    if (n < 0)
        return false;
    // The account the user set up before installing is the one the service logs in with.
    if (mkdir(m_paths.stateDir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    // Written with mode 0600 because the settings hold the account the service logs in with; the
    // folder was made 0700 just above.
    return ReplaceFileAtomically(target, text, 0600);
}

ServiceInstaller::Outcome ServiceInstaller::RemoveUnit() const
{
    if (!ShippedUnitPath().empty())
        return DisableShippedUnit();
    if (!MayWrite(m_paths.unitDir))
        return {kNoManager, false};
    if (m_paths.effectiveUid() != 0)
        return {kNeedsRoot, false};
    if (!Exists(UnitPath()))
        return {"服务不存在", false};
    // Disabling a unit that is already disabled is no failure; deleting it is what counts.
    m_paths.systemctl({"disable", std::string(kServiceName) + ".service"});
    // Only the unlink decides success; the daemon-reload after it runs whatever disable returned.
    if (unlink(UnitPath().c_str()) != 0)
        return {"不能删除服务", false};
    m_paths.systemctl({"daemon-reload"});
    // The old program showed this success with the warning icon.
    return {"删除服务成功", false, true, true};
}

ServiceInstaller::Outcome ServiceInstaller::EnableShippedUnit() const
{
    if (m_paths.effectiveUid() != 0)
        return {kNeedsRoot, false};
    // Before the start: the service reads its settings as it comes up.
    const bool seeded = SeedSettings();
    // If enabling fails, settings written by this call are removed. Settings that were already
    // there stay, because SeedSettings returned false for them.
    if (m_paths.systemctl({"enable", "--now", std::string(kServiceName) + ".service"}) != 0) {
        if (seeded)
            unlink((m_paths.stateDir + "/qelclient.dat").c_str());
        return {"安装服务失败", false};
    }
    return {"安装服务成功", true, true, true};
}

ServiceInstaller::Outcome ServiceInstaller::DisableShippedUnit() const
{
    if (m_paths.effectiveUid() != 0)
        return {kNeedsRoot, false};
    // The unit belongs to the package: it stays, only stopped and no longer started at boot.
    if (m_paths.systemctl({"disable", "--now", std::string(kServiceName) + ".service"}) != 0)
        return {"不能删除服务", false};
    return {"删除服务成功", false, true, true};
}

ServiceInstaller::Outcome ServiceInstaller::InstallCron(const std::string& executable) const
{
    // No uid check here: whether the cron folder is writable alone decides, and the message names
    // that folder.
    if (!MayWrite(m_paths.cronDir))
        return {"Cannot write to " + m_paths.cronDir +
                    " (run as root) - the QELClient service was not installed",
                false};
    // Without a daemon nothing would read the entry at boot.
    if (FindCronDaemon(m_paths.cronSearchPath).empty())
        return {"No cron daemon (cron or crond) is installed - the QELClient service was not "
                "installed",
                false};
    // An existing entry is replaced without asking, unlike the unit path, which refuses to
    // overwrite.
    if (!ReplaceFileAtomically(CronPath(), CronText(executable), 0644))
        return {"The service could not be registered", false};
    return {"Service installed successfully !", true, true, true};
}

ServiceInstaller::Outcome ServiceInstaller::RemoveCron() const
{
    if (!MayWrite(m_paths.cronDir))
        return {"Cannot write to " + m_paths.cronDir +
                    " (run as root) - the QELClient service was not unregistered",
                false};
    // Any unlink failure, including a denied one, is reported as the service not being found.
    if (unlink(CronPath().c_str()) != 0)
        return {" Service not found !", false};
    return {" Remove service successfully !", true, true, true};
}
