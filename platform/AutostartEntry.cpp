/*
 * Builds and keeps the login autostart entry. Path picks the file from the environment, and
 * Contents renders the entry, with ExecArgument quoting the executable. Install writes it
 * atomically. Refresh rewrites it only when an entry exists and its bytes differ from what
 * Contents gives now.
 */
#include "platform/AutostartEntry.h"

#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

std::string AutostartEntry::Path()
{
    std::string base;
    // A relative XDG_CONFIG_HOME is passed over in favour of HOME, and a relative HOME gives no
    // path at all.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        base = config;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        base = std::string(home) + "/.config";
    else
        return {};
    return base + "/autostart/qelclient.desktop";
}

bool AutostartEntry::Exists()
{
    const std::string path = Path();
    struct stat info
    {
    };
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string AutostartEntry::ExecArgument(const std::string& argument)
{
    std::string quoted = "\"";
    for (const char c : argument) {
        // Inside quotes these four take a backslash; a percent sign would start a field code.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        // Doubling is how the percent sign is escaped: "50%" becomes "50%%".
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The value is a string as well, whose own escapes are undone first.
    std::string value;
    // Example: the argument /a$b is first "/a\$b" with its quotes; its backslash is doubled here,
    // so the file holds "/a\\$b".
    for (const char c : quoted) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

std::string AutostartEntry::Contents(const std::string& executable, bool directLogin)
{
    std::string exec = ExecArgument(executable);
    if (directLogin)
        exec += " -up";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=QELClient\n"
           "Exec=" +
           exec +
           "\n"
           "Terminal=false\n";
}

bool AutostartEntry::Install(const std::string& executable, bool directLogin)
{
    const std::string path = Path();
    // An empty or relative executable path is refused before any folder is made.
    if (path.empty() || executable.empty() || executable[0] != '/')
        return false;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (error)
        return false;
    return ReplaceFileAtomically(path, Contents(executable, directLogin), 0644);
}

bool AutostartEntry::Remove()
{
    const std::string path = Path();
    // An entry that is already absent counts as removed, so calling Remove twice in a row succeeds
    // both times.
    return !path.empty() && (unlink(path.c_str()) == 0 || errno == ENOENT);
}

bool AutostartEntry::Refresh(const std::string& executable, bool directLogin)
{
    if (!Exists())
        return true;
    std::ifstream in(Path(), std::ios::binary);
    const std::string current((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // A read error is a failure, not a difference, so a half-read file is never compared.
    if (in.bad())
        return false;
    // Only a differing entry is rewritten; a matching one keeps its own file untouched.
    if (current == Contents(executable, directLogin))
        return true;
    return Install(executable, directLogin);
}
