/*
 * Picks the folders for the settings file, the log and the downloads from an Environment, and
 * makes the client's own folders when asked. Decide tries QELCLIENT_HOME, then STATE_DIRECTORY in
 * service mode, then a program directory that is empty or writable, then XDG folders from HOME or
 * the password database; the first that yields a folder wins. Settle runs Decide on the real
 * environment once, under g_lock, and Current hands out that result, so whichever of the two runs
 * first fixes the choice for the process.
 */
#include "config/FileLocations.h"

#include "config/ProgramDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kSettingsName[] = "qelclient.dat";
constexpr char kLogName[] = "qelclient.log";
constexpr char kFolderName[] = "QelClient";

// A folder named by the environment: absolute, no "..", no line break; the trailing
// "/" dropped. Empty when it fails any of these.
std::string CheckedFolder(const char* value)
{
    if (!value || value[0] != '/')
        return {};
    std::string path(value);
    if (path.find('\n') != std::string::npos || path.find('\r') != std::string::npos)
        return {};
    // Only ".." as a whole step is refused: "/a/..b" passes, while "/a/../b" and "/a/.." do not.
    if (path.find("/../") != std::string::npos || path.ends_with("/.."))
        return {};
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// systemd joins several folders with ":"; the client names one.
std::string FirstOfList(const char* value)
{
    if (!value)
        return {};
    const std::string list(value);
    // Without a ":" the search gives npos and substr keeps the whole value;
    // "/var/lib/a:/var/lib/b" yields "/var/lib/a".
    return CheckedFolder(list.substr(0, list.find(':')).c_str());
}

std::string WithSlash(std::string folder)
{
    if (folder.empty() || folder.back() != '/')
        folder.push_back('/');
    return folder;
}

FileLocations InFolders(const std::string& settingsFolder, const std::string& stateFolder,
                        const std::string& logFolder, FileLocations::Origin origin)
{
    FileLocations locations;
    locations.settingsPath = WithSlash(settingsFolder) + kSettingsName;
    locations.logPath = WithSlash(logFolder) + kLogName;
    locations.downloadDirectory = WithSlash(stateFolder);
    locations.origin = origin;
    return locations;
}

bool MakeFolders(const std::string& path, std::string& error)
{
    // Every missing step is made private: a fresh ~/.config is the user's alone too.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string step = path.substr(0, slash);
        if (!step.empty() && mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) {
            error = step + ": " + std::strerror(errno);
            return false;
        }
        if (slash == std::string::npos)
            break;
    }
    struct stat st
    {
    };
    // EEXIST also covers a plain file at the path, so the last step must be checked to be a
    // folder.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + ": " + std::strerror(errno ? errno : ENOTDIR);
        return false;
    }
    return true;
}

std::string FolderOf(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

// Written only under g_lock and never reset, so the reference that Current returns stays valid for
// the rest of the run.
std::mutex g_lock;
std::optional<FileLocations> g_current;

} // namespace

FileLocations::Environment FileLocations::SystemEnvironment(bool serviceMode)
{
    Environment environment;
    environment.variable = [](const char* name) -> const char* { return std::getenv(name); };
    environment.programDirectory = GetProgramDirectory();
    environment.writable = [](const std::string& folder) {
        return faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0;
    };
    if (const passwd* entry = getpwuid(geteuid()); entry && entry->pw_dir)
        environment.passwdHome = entry->pw_dir;
    environment.serviceMode = serviceMode;
    return environment;
}

FileLocations FileLocations::Decide(const Environment& environment)
{
    const auto variable = [&](const char* name) { return environment.variable(name); };

    if (const std::string home = CheckedFolder(variable("QELCLIENT_HOME")); !home.empty())
        return InFolders(home, home, home, Origin::Home);

    if (environment.serviceMode) {
        const std::string state = FirstOfList(variable("STATE_DIRECTORY"));
        const std::string logs = FirstOfList(variable("LOGS_DIRECTORY"));
        if (!state.empty())
            return InFolders(state, state, logs.empty() ? state : logs, Origin::Systemd);
    }

    // A program directory that is empty or writable ends the search before HOME and XDG are read,
    // so a portable copy keeps its files beside it.
    const std::string& program = environment.programDirectory;
    // No program directory means the current one, as it always did.
    if (program.empty() || environment.writable(program))
        return InFolders(program.empty() ? "." : program, program.empty() ? "." : program,
                         program.empty() ? "." : program, Origin::ProgramDirectory);

    // A HOME that fails CheckedFolder falls back to the account's home from the password database.
    std::string home = CheckedFolder(variable("HOME"));
    if (home.empty())
        home = CheckedFolder(environment.passwdHome.c_str());
    std::string config = CheckedFolder(variable("XDG_CONFIG_HOME"));
    std::string state = CheckedFolder(variable("XDG_STATE_HOME"));
    if (config.empty() && !home.empty())
        config = home + "/.config";
    if (state.empty() && !home.empty())
        state = home + "/.local/state";
    // With no home to derive from, the program directory is used even though it was found not
    // writable.
    if (config.empty() || state.empty())
        return InFolders(program, program, program, Origin::ProgramDirectory);
    config += std::string("/") + kFolderName;
    state += std::string("/") + kFolderName;
    // Example: HOME=/home/u and no XDG variables give the settings in /home/u/.config/QelClient
    // and the log and downloads in /home/u/.local/state/QelClient.
    return InFolders(config, state, state, Origin::Xdg);
}

void FileLocations::Settle(bool serviceMode)
{
    std::lock_guard guard(g_lock);
    // Only the first call decides; a Settle(true) that comes after Current cannot switch to the
    // systemd folders.
    if (!g_current)
        g_current = Decide(SystemEnvironment(serviceMode));
}

const FileLocations& FileLocations::Current()
{
    Settle(false);
    return *g_current;
}

bool FileLocations::Prepare(std::string& error) const
{
    // The program directory already exists (it was found writable, or it is the current one), and
    // the header calls the systemd folders ones that systemd made, so only the other origins get
    // their folders made here.
    if (origin == Origin::ProgramDirectory || origin == Origin::Systemd)
        return true;
    for (const std::string& folder :
         {FolderOf(settingsPath), FolderOf(logPath), FolderOf(downloadDirectory)})
        if (!MakeFolders(folder, error))
            return false;
    return true;
}

const char* FileLocations::OriginName(Origin origin)
{
    switch (origin) {
    case Origin::ProgramDirectory:
        return "program directory";
    case Origin::Home:
        return "QELCLIENT_HOME";
    case Origin::Xdg:
        return "XDG";
    case Origin::Systemd:
        return "systemd";
    }
    return "";
}
