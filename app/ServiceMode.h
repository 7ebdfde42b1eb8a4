#pragma once

#include "ddns/TimerHandler.h"
#include "platform/ServiceInstaller.h"

#include <functional>
#include <mutex>
#include <string>

// Service states and the stop control, with the numbers the status record has always used.
namespace ServiceState {
inline constexpr int Stopped = 1;
inline constexpr int StartPending = 2;
inline constexpr int StopPending = 3;
inline constexpr int Running = 4;
} // namespace ServiceState
inline constexpr int kServiceControlStop = 1;

struct ServiceStatusRecord
{
    unsigned serviceType = 0x130;
    int currentState = ServiceState::Stopped;
    int controlsAccepted = 0; // 1: stop
    int exitCode = 0;
    int serviceSpecificExitCode = 0;
    unsigned checkPoint = 0;
    unsigned waitHint = 0;
};

// The client as a service: where systemd runs the host, a Type=notify unit whose status
// goes out through the notify socket and whose stop control is SIGTERM; elsewhere a
// process started at boot that leaves the terminal's session.
class ServiceMode
{
public:
    struct Client
    {
        std::function<bool()> start;    // StartClient with a direct login
        std::function<void()> run;      // the event loop, until a quit
        std::function<void()> quit;     // ends the event loop (posted)
        std::function<void()> shutdown; // ShutdownClient
        std::function<void(TimerHandler*, unsigned)> addWatchdogTimer;
        std::function<void()> removeWatchdogTimer;
    };

    explicit ServiceMode(Client client, int platformId);

    // Returns the process's exit code: the error of the last failed status report, or 0.
    int RunAsService();
    void ServiceMain();
    void ServiceCtrlHandler(int control);
    // SIGTERM: the stop control under systemd; elsewhere the client simply ends.
    void OnStopSignal();
    bool ReportServiceStatus(int state, int exitCode, unsigned waitHint);
    void ReportServiceError(const std::string& text);
    void RunServiceBody();

    const ServiceStatusRecord& Status() const { return m_status; }
    int LastError() const { return m_nLastError; }

    // Tray commands: install or remove the start at boot; what to tell the user.
    static ServiceInstaller::Outcome InstallService();
    static ServiceInstaller::Outcome RemoveService();
    // Serialises a removal with the end of a service run.
    static std::mutex& ServiceLock();

private:
    class Watchdog : public TimerHandler
    {
    public:
        void OnTimer() override;
    };

    Client m_client;
    int m_nPlatformId;
    ServiceStatusRecord m_status;
    unsigned m_nCheckPoint = 1;
    int m_nLastError = 0;
    Watchdog m_watchdog;
};
