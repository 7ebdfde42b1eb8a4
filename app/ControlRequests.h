#pragma once

#include "ddns/SessionStatus.h"

#include <functional>
#include <string>

class ClientSettings;
class DynamicDns;

// What the running client answers on its single-instance socket (the protocol is in
// platform/ControlServer.h). Runs on the server's thread: the status is the engine's
// snapshot, and the commands are handed to the client's loop without waiting.
class ControlRequests
{
public:
    struct Commands
    {
        std::function<void()> login;
        std::function<void()> logout;
        // Reads the stored account again and logs in with it.
        std::function<void()> reloadAccount;
    };

    ControlRequests(DynamicDns& engine, ClientSettings& settings, Commands commands);

    std::string Handle(const std::string& command);

    // The status answer; the account is the stored one while no session names one.
    static std::string StatusJson(const SessionStatus& status, const std::string& storedUser);

private:
    DynamicDns& m_engine;
    ClientSettings& m_settings;
    Commands m_commands;
};
