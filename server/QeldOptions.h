#pragma once

#include "server/DnsUpdater.h"
#include "server/QeldServer.h"

#include <string>
#include <vector>

// qeld's settings: a TOML file (--config) first, then the command line over it. Without a
// state folder from either, $STATE_DIRECTORY (set by systemd's StateDirectory=) is used.
class QeldOptions
{
public:
    enum class Outcome
    {
        Run,
        Help,    // print Usage(), exit 0
        Version, // print the version, exit 0
        Bad      // print error, exit 2
    };

    QeldServer::Config server;
    std::string stateDir;
    std::string dnsAddress; // empty: no DNS answers
    int dnsPort = 0;
    std::vector<std::string> zones;
    // RFC 2136 updates to another DNS server; update.zone empty: none.
    DnsUpdater::Config update;
    std::string updateKeyFile; // where update's key came from, if from a file
    bool Updating() const { return m_updateWanted; }
    bool foreground = false;
    std::string configFile;
    std::string error;

    Outcome Parse(const std::vector<std::string>& args);
    static std::string Usage();

private:
    bool ReadConfig(const std::string& path);
    bool SetDns(const std::string& text);
    bool SetUpdateServer(const std::string& text);
    bool ReadKeyFile(const std::string& path);
    bool CheckUpdate();
    bool m_updateWanted = false;
    std::string m_configDir; // the config file's folder, for a relative key_file
};
