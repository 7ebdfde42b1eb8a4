#pragma once

#include <string>
#include <vector>

// The options that answer and end without starting the client: help, version, the stored
// account and servers, questions to the running client over its single-instance socket,
// and the ping and route trace of the tool windows. Exit codes: 0 done, 1 failed, 2 bad usage;
// --status 3 while logging in or stopped and 4 with no client running.
class CommandLineTool
{
public:
    static constexpr int kDone = 0;
    static constexpr int kFailed = 1;
    static constexpr int kBadUsage = 2;
    static constexpr int kNotOnline = 3;
    static constexpr int kNotRunning = 4;

    // Whether this command line is one of the options rather than a start of the client.
    static bool Handles(int argc, const char* const* argv);
    // Whether the client, when it starts, also writes its log lines to stderr.
    static bool Foreground(int argc, const char* const* argv);

    // instanceName: the running client's socket.
    static int Run(int argc, const char* const* argv, const std::string& instanceName);

private:
    explicit CommandLineTool(std::string instanceName) : m_instanceName(std::move(instanceName)) {}

    int Help();
    int Version();
    int SetAccount(const std::vector<std::string>& args);
    int SetServer(const std::vector<std::string>& args);
    int AutoLogin(const std::vector<std::string>& args);
    int ShowConfig();
    int Status(bool json);
    int Ask(const std::string& command);
    int Check();
    int Service(bool install);
    int Ping(const std::vector<std::string>& args);
    int Trace(const std::vector<std::string>& args);

    // Asks a running client to log in again with a changed account.
    void TellRunningClient();

    const std::string m_instanceName;
};
