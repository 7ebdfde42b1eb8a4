#pragma once

#include <functional>
#include <string>

// Where the client keeps its settings, log and downloads. Beside the executable when that
// folder is writable (a build tree, a portable copy); otherwise the XDG folders of the
// user, or the folders systemd made for the service; QELCLIENT_HOME overrides all.
// Decided once at start-up.
class FileLocations
{
public:
    enum class Origin
    {
        ProgramDirectory,
        Home, // QELCLIENT_HOME
        Xdg,
        Systemd
    };

    // What the decision reads, so that tests can set it.
    struct Environment
    {
        std::function<const char*(const char*)> variable;
        std::string programDirectory; // ends in "/"
        std::function<bool(const std::string&)> writable;
        std::string passwdHome; // the account's home, for a missing $HOME
        bool serviceMode = false;
    };

    static Environment SystemEnvironment(bool serviceMode);
    static FileLocations Decide(const Environment& environment);

    // Decides for this process; later calls change nothing.
    static void Settle(bool serviceMode);
    // The settled locations (decided outside service mode when nobody settled them).
    static const FileLocations& Current();

    // Creates the folders that are the client's own (mode 0700); false with the path and
    // the reason in error.
    bool Prepare(std::string& error) const;

    static const char* OriginName(Origin origin);

    std::string settingsPath;
    std::string logPath;
    std::string downloadDirectory; // ends in "/"
    Origin origin = Origin::ProgramDirectory;
};
