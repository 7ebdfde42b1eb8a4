#pragma once

#include "app/ClientFront.h"
#include "app/CommandLineInfo.h"
#include "platform/ControlServer.h"
#include "platform/SingleInstance.h"

#include <memory>
#include <string>

class ControlCore;
class Executor;
class UnixSignalWatcher;

// The process: command line, single-instance guard, start-up and teardown of the client.
class CQelClientApp
{
public:
    static constexpr const char* kInstanceName = "vnk_QELClient_Win32_Instance_Mutex";
    // The name this user's client holds: each user runs a client of their own.
    static std::string InstanceName();

    // Without a front, or without a display, the client runs headless.
    CQelClientApp(int argc, char** argv, std::unique_ptr<ClientFront> front = nullptr);
    ~CQelClientApp();
    CQelClientApp(const CQelClientApp&) = delete;
    CQelClientApp& operator=(const CQelClientApp&) = delete;

    // InitInstance, the event loop while the client is up, ExitInstance; the exit code.
    int Run();

    bool InitInstance();
    int ExitInstance();
    // False when the client could not come up; the log then holds the reason.
    bool StartClient(bool directLogin);
    // Harmless for pieces that never started, and when run twice.
    void ShutdownClient();
    // Starts a login on the engine with the stored account and servers.
    static void LoginWithStoredSettings();
    // Whether this command line, in this environment, shows windows: a display and no
    // service mode.
    static bool WantsWindows(int argc, char** argv);

private:
    int m_argc;
    char** m_argv;
    CommandLineInfo m_cmdInfo;
    SingleInstance m_instanceGuard;
    ControlServer m_controlServer;
    static bool HasDisplay();
    // The loop of the main thread: Qt's with windows, else one without Qt.
    void CreateExecutor(bool windowed);
    void RunAsService();
    void RequestQuit();
    // Answers the questions of later copies on the instance socket.
    void StartControlServer();

    std::unique_ptr<ClientFront> m_front;
    std::unique_ptr<Executor> m_executor;
    std::unique_ptr<ControlCore> m_controlWindow;
    bool m_bWindowed = false;
    bool m_bQuitRequested = false;
    std::unique_ptr<UnixSignalWatcher> m_signals;
    bool m_bClientUp = false;
    int m_nExitCode = 0;
};
