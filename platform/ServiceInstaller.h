#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// Installs and removes the client's start at boot: a systemd unit "QELClient.service" where
// systemd runs the host, else an "@reboot" line in /etc/cron.d/QELClient. A unit that the
// package ships is only enabled and started; a client run from a build folder writes its
// own. Reports what to tell the user; the folders, systemctl and the uid are seams for tests.
class ServiceInstaller
{
public:
    static constexpr const char* kServiceName = "QELClient";
    static constexpr const char* kDisplayName = "VARNEK QELClient";
    static constexpr size_t kCommandLineBuffer = 2048;

    struct Paths
    {
        std::string unitDir = "/etc/systemd/system";
        // Where systemd reads the units that packages ship.
        std::vector<std::string> shippedUnitDirs = {"/usr/lib/systemd/system",
                                                    "/lib/systemd/system"};
        std::string cronDir = "/etc/cron.d";
        // The unit's StateDirectory=, where the service reads its settings.
        std::string stateDir = "/var/lib/QELClient";
        // The settings the service starts from, copied when the state folder holds none.
        std::string settingsSeed;
        // Runs systemctl with the arguments; returns its exit status.
        std::function<int(const std::vector<std::string>&)> systemctl = RunSystemctl;
        // Folders, ":"-separated, searched for a cron daemon.
        std::string cronSearchPath = DefaultCronSearchPath();
        std::function<uid_t()> effectiveUid = geteuid;
    };

    struct Outcome
    {
        std::string text;
        bool information = false; // the information icon; else the warning icon
        bool shown = true;        // false: nothing to tell
        // The icon does not tell: the unit's removal reports success with the warning icon.
        bool succeeded = false;
    };

    ServiceInstaller();
    explicit ServiceInstaller(Paths paths) : m_paths(std::move(paths)) {}

    // platformId as PlatformInfo tells it; any other id does nothing.
    Outcome Install(int platformId, const std::string& executable) const;
    Outcome Remove(int platformId) const;

    // The quoted executable path, a blank, "-service".
    static std::string CommandLine(const std::string& executable);
    static std::string UnitText(const std::string& executable);
    static std::string CronText(const std::string& executable);
    std::string UnitPath() const;
    std::string CronPath() const;
    // The unit the package ships; empty when there is none.
    std::string ShippedUnitPath() const;

    static int RunSystemctl(const std::vector<std::string>& arguments);
    // $PATH and the usual sbin folders, which a user's PATH often leaves out.
    static std::string DefaultCronSearchPath();
    // The first daemon found that reads the cron folder's "@reboot" lines; empty if none.
    static std::string FindCronDaemon(const std::string& searchPath);

private:
    Outcome InstallUnit(const std::string& executable) const;
    Outcome RemoveUnit() const;
    Outcome EnableShippedUnit() const;
    Outcome DisableShippedUnit() const;
    Outcome InstallCron(const std::string& executable) const;
    // Whether it wrote the state folder's settings.
    bool SeedSettings() const;
    Outcome RemoveCron() const;

    Paths m_paths;
};
