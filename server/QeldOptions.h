#pragma once

#include "server/QeldServer.h"

#include <string>
#include <vector>

// qeld's settings: a TOML file (--config) first, then the command line over it.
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
    bool foreground = false;
    std::string configFile;
    std::string error;

    Outcome Parse(const std::vector<std::string>& args);
    static std::string Usage();

private:
    bool ReadConfig(const std::string& path);
    bool SetDns(const std::string& text);
};
