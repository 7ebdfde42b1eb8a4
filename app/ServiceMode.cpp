/*
 * Runs the client as a service: under systemd it reports its state through sd_notify messages and
 * keeps the watchdog fed, elsewhere it detaches from the terminal and runs directly. RunAsService
 * picks the path by platform id; both end in RunServiceBody, which starts, runs and shuts down the
 * client. Failures to notify systemd set m_nLastError and go to syslog, and RunAsService returns
 * that error under ServiceLock, which RemoveService also takes.
 */
#include "app/ServiceMode.h"

#include "config/ClientSettings.h"
#include "config/ProgramDirectory.h"
#include "platform/PlatformInfo.h"
#include "platform/SystemdNotify.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

std::string StatusMessage(int state, int exitCode, unsigned waitHint)
{
    switch (state) {
    case ServiceState::StartPending:
        // waitHint is in milliseconds and systemd wants microseconds: the start hint of 7000
        // becomes 7000000.
        return "STATUS=Starting\nEXTEND_TIMEOUT_USEC=" +
               std::to_string(static_cast<unsigned long long>(waitHint) * 1000u);
    case ServiceState::Running:
        return "READY=1\nSTATUS=Running";
    case ServiceState::StopPending:
        return "STOPPING=1\nSTATUS=Stopping";
    default:
        // Any state not listed counts as stopped; a nonzero exit code is passed on as ERRNO.
        return exitCode != 0 ? "STATUS=Stopped\nERRNO=" + std::to_string(exitCode)
                             : "STATUS=Stopped";
    }
}

// Leaves the terminal's session so that closing the terminal does not end the client.
void LeaveTerminalSession()
{
    // SIGHUP is ignored first so the hangup sent when the terminal closes cannot end the process.
    signal(SIGHUP, SIG_IGN);
    if (setsid() >= 0)
        return;
    // A process group leader cannot start a session of its own; it still lets go of the
    // terminal.
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        ioctl(tty, TIOCNOTTY);
        close(tty);
    }
}

} // namespace

ServiceMode::ServiceMode(Client client, int platformId)
    : m_client(std::move(client)), m_nPlatformId(platformId)
{
}

std::mutex& ServiceMode::ServiceLock()
{
    static std::mutex lock;
    return lock;
}

int ServiceMode::RunAsService()
{
    // Other platform ids run nothing and return the last error as it stands.
    if (m_nPlatformId == PlatformInfo::kSystemd) {
        // Only systemd starts the service; from a console this start ends at once.
        if (const char* socket = std::getenv("NOTIFY_SOCKET"); socket && *socket)
            ServiceMain();
    } else if (m_nPlatformId == PlatformInfo::kWithoutSystemd) {
        LeaveTerminalSession();
        RunServiceBody();
    }
    std::lock_guard guard(ServiceLock());
    return m_nLastError;
}

void ServiceMode::ServiceMain()
{
    m_status.serviceType = 0x130;
    m_status.serviceSpecificExitCode = 0;
    // If even the first report fails, a stopped report with the recorded error is still attempted.
    if (!ReportServiceStatus(ServiceState::StartPending, 0, 7000)) {
        ReportServiceStatus(ServiceState::Stopped, m_nLastError, 0);
        return;
    }
    if (!ReportServiceStatus(ServiceState::Running, 0, 0))
        return;
    RunServiceBody();
    ReportServiceStatus(ServiceState::Stopped, m_nLastError, 0);
}

void ServiceMode::RunServiceBody()
{
    if (!m_client.start()) {
        m_client.shutdown();
        return;
    }
    // Keep-alives from the engine's own loop: a stuck engine lets systemd restart us.
    const std::uint64_t usec = SystemdNotify::WatchdogUsec();
    // The timer interval in milliseconds is half the watchdog period: a period of 30000000
    // microseconds gives 15000. Below 2000 microseconds the interval would be 0, so no timer is
    // added.
    const bool watchdog = usec >= 2000;
    if (watchdog && m_client.addWatchdogTimer)
        m_client.addWatchdogTimer(&m_watchdog, static_cast<unsigned>(usec / 2000));
    m_client.run();
    if (watchdog && m_client.removeWatchdogTimer)
        m_client.removeWatchdogTimer();
    m_client.shutdown();
}

void ServiceMode::Watchdog::OnTimer()
{
    SystemdNotify::Send("WATCHDOG=1");
}

void ServiceMode::OnStopSignal()
{
    // Under systemd the stop goes through the control handler so that STOPPING is reported before
    // the loop ends.
    if (m_nPlatformId == PlatformInfo::kSystemd)
        ServiceCtrlHandler(kServiceControlStop);
    else
        m_client.quit();
}

void ServiceMode::ServiceCtrlHandler(int control)
{
    if (control == kServiceControlStop) {
        m_status.currentState = ServiceState::StopPending;
        m_client.quit();
    }
    // Controls other than stop only report the current state again.
    ReportServiceStatus(m_status.currentState, 0, 0);
}

bool ServiceMode::ReportServiceStatus(int state, int exitCode, unsigned waitHint)
{
    m_status.currentState = state;
    // Stop is not accepted while starting.
    m_status.controlsAccepted = state == ServiceState::StartPending ? 0 : kServiceControlStop;
    m_status.exitCode = exitCode;
    m_status.waitHint = waitHint;
    // The check point advances with each pending report and is reset to 0 once running or stopped.
    m_status.checkPoint =
        state == ServiceState::Running || state == ServiceState::Stopped ? 0 : m_nCheckPoint++;
    const int sent = SystemdNotify::Send(StatusMessage(state, exitCode, waitHint));
    if (sent <= 0) {
        // A negative result carries the error number; zero means no notification socket, reported
        // as ENOTCONN.
        errno = sent < 0 ? -sent : ENOTCONN;
        ReportServiceError("SetServiceStatus failed");
        return false;
    }
    return true;
}

void ServiceMode::ReportServiceError(const std::string& text)
{
    // errno is read first, before snprintf or syslog can change it.
    m_nLastError = errno;
    char line[256];
    std::snprintf(line, sizeof line, "%s error: %d", ServiceInstaller::kServiceName, m_nLastError);
    openlog(ServiceInstaller::kServiceName, LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s: %s", line, text.c_str());
    closelog();
}

ServiceInstaller::Outcome ServiceMode::InstallService()
{
    ServiceInstaller::Paths paths;
    paths.settingsSeed = ClientSettings::SettingsPath();
    return ServiceInstaller(paths).Install(PlatformInfo::Get().platformId, GetProgramPath());
}

ServiceInstaller::Outcome ServiceMode::RemoveService()
{
    std::lock_guard guard(ServiceLock());
    return ServiceInstaller().Remove(PlatformInfo::Get().platformId);
}
