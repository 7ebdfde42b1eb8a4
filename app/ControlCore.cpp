/*
 * Carries the engine's session reports over to the loop thread and keeps the client's side of a
 * session. The nested Observer is called on the engine thread; it copies what it needs and posts
 * it through PostToSelf, where LoginSucceeded, Deliver and SessionChanged then run. A successful
 * login starts the network watch, driven either by the kernel's route reports or by a repeating
 * timer. CheckNetwork turns each change of the network state into a login with the stored settings
 * or into a logout. Held notices are shown by a single-shot timer that is set again after every
 * delivery, and reports reach this object only between Create and Destroy.
 */
#include "app/ControlCore.h"

#include "app/Executor.h"
#include "config/ClientSettings.h"
#include "ddns/DynamicDns.h"
#include "ddns/LoginReply.h"
#include "platform/NetworkState.h"

bool& ControlCore::FirstLogin()
{
    // A function-local static, so it is shared by every ControlCore in the process: a second
    // instance still treats the run's first login as done.
    static bool firstLogin = true;
    return firstLogin;
}

ControlCore::ControlCore(DynamicDns& engine, ClientSettings& settings, Executor& executor,
                         std::function<void()> loginWithStoredSettings,
                         std::function<bool()> networkAlive)
    : m_engine(engine), m_settings(settings), m_executor(executor),
      m_loginWithStoredSettings(std::move(loginWithStoredSettings)),
      m_networkAlive(networkAlive ? networkAlive : std::function<bool()>(IsNetworkAlive)),
      // Reports tell of the machine's own network; a state given by the caller is asked.
      m_kernelReports(!networkAlive), m_notices(engine.GetClock())
{
}

ControlCore::~ControlCore()
{
    // Unregisters the observer first, so the engine holds no pointer to a half-destroyed object
    // while the watch and timers are taken down.
    ControlCore::Destroy();
    StopNetworkWatch();
    if (m_noticeTimer != 0)
        m_executor.RemoveTimer(m_noticeTimer);
}

bool ControlCore::Create()
{
    m_engine.AddObserver(&m_observer);
    m_bRegistered = true;
    return true;
}

void ControlCore::Destroy()
{
    if (m_bRegistered) {
        m_engine.RemoveObserver(&m_observer);
        m_bRegistered = false;
    }
}

void ControlCore::PostToSelf(std::function<void()> work)
{
    m_executor.Post([alive = std::weak_ptr<bool>(m_alive), work = std::move(work)] {
        // lock() fails once m_alive has been destroyed along with this object, so work that
        // captured this is skipped instead of reaching freed memory.
        if (alive.lock())
            work();
    });
}

void ControlCore::PostOpenMainPanel()
{
    // Posted rather than called, so the panel opens only after the current handler has finished,
    // for example after LoginSucceeded has saved the reply servers.
    PostToSelf([this] { OnCommand(Command::OpenMainPanel); });
}

bool ControlCore::EngineOnline() const
{
    SessionStatus status;
    m_engine.QueryStatus(status);
    return status.state == SessionState::Online;
}

void ControlCore::OnCommand(int id)
{
    switch (id) {
    case Command::LogOut:
        // Stopping the watch matters here: otherwise a later network change would log the user
        // back in after they chose to log out.
        m_engine.PostLogout();
        StopNetworkWatch();
        break;
    case Command::AutoLogin: {
        // Both flags take the new value, so turning auto login on also saves the password, and
        // turning it off stops saving it.
        const bool on = !m_settings.GetAutoLogin();
        m_settings.SetSavePassword(on);
        m_settings.SetAutoLogin(on);
        m_settings.Save();
        break;
    }
    case Command::ShowMainAfterLogin:
        m_settings.SetShowMainAfterLogin(!m_settings.GetShowMainAfterLogin());
        m_settings.Save();
        break;
    case Command::DesktopNotices:
        m_settings.SetNotify(!m_settings.GetNotify());
        m_settings.Save();
        break;
    case Command::Exit:
        // Without an exit handler the Exit command does nothing.
        if (m_onExit)
            m_onExit();
        break;
    default:
        break;
    }
}

void ControlCore::SetOnline(bool online)
{
    m_bOnlineIcon = online;
}

void ControlCore::StartNetworkWatch()
{
    // Every successful login calls this, so a watch that is already running is kept rather than
    // started twice.
    if (m_networkTimer != 0 || m_networkReports != 0)
        return;
    // The kernel says when links, addresses or routes change: nothing to ask in between.
    if (m_kernelReports && m_routeWatch.Open()) {
        // On the very first start this only records the state; later reports are compared against
        // it.
        CheckNetwork(); // the state to compare the reports' with
        m_networkReports = m_executor.WatchFd(m_routeWatch.Fd(), [this] {
            if (m_routeWatch.Drain())
                CheckNetwork();
        });
        return;
    }
    // Used when the caller supplies its own network state or the route socket cannot be opened:
    // the state is then polled every kNetworkCheckMs, which is 2000 ms.
    m_networkTimer = m_executor.AddTimer(kNetworkCheckMs, Executor::TimerMode::Repeating,
                                         [this] { CheckNetwork(); });
}

void ControlCore::StopNetworkWatch()
{
    if (m_networkTimer != 0) {
        m_executor.RemoveTimer(m_networkTimer);
        m_networkTimer = 0;
    }
    if (m_networkReports != 0) {
        m_executor.UnwatchFd(m_networkReports);
        m_networkReports = 0;
        // The route socket is open only when the reports drove the watch, so it is closed only in
        // that branch.
        m_routeWatch.Close();
    }
}

void ControlCore::CheckNetwork()
{
    const bool alive = m_networkAlive();
    // The first reading only sets the baseline, so starting the watch never triggers a login or a
    // logout by itself.
    if (!m_bNetworkKnown) {
        m_bNetworkKnown = true;
        m_bLastNetworkAlive = alive;
        return;
    }
    // Acts only on a change: going from alive to dead logs out, going from dead to alive logs in
    // with the stored settings, and repeated equal readings do nothing.
    if (alive != m_bLastNetworkAlive) {
        if (alive)
            m_loginWithStoredSettings();
        else
            m_engine.PostLogout();
        m_bLastNetworkAlive = alive;
    }
}

void ControlCore::Deliver(const std::vector<SessionNotices::Notice>& notices)
{
    // With no sink, or with notices turned off, the notices passed in are dropped rather than held
    // again.
    if (m_noticeSink && m_settings.GetNotify())
        for (const auto& notice : notices)
            m_noticeSink(notice);
    // There is at most one notice timer: the old one is removed and a new one is set for the next
    // held notice, if any.
    if (m_noticeTimer != 0) {
        m_executor.RemoveTimer(m_noticeTimer);
        m_noticeTimer = 0;
    }
    if (const auto due = m_notices.NextDueInMs())
        m_noticeTimer = m_executor.AddTimer(*due, Executor::TimerMode::SingleShot, [this] {
            // The id is cleared before delivering, because Deliver would otherwise remove this
            // single-shot timer while it is firing.
            m_noticeTimer = 0;
            DeliverDueNotices();
        });
}

void ControlCore::DeliverDueNotices()
{
    Deliver(m_notices.TakeDue());
}

void ControlCore::LoginSucceeded(const UpdateInfo& update, const std::string& server1,
                                 const std::string& server2, const std::string& egress)
{
    SetOnline(true);
    StartNetworkWatch();
    const bool noDomains = m_settings.GetDomainCount() == 0;
    // On the first login the panel opens if auto login and show-after-login are both set, or if
    // there are no domains. For example, with auto login on, show-after-login off and 2 domains,
    // it stays closed. Later logins open it only when there are no domains.
    bool openMain = noDomains;
    if (FirstLogin()) {
        openMain = (m_settings.GetAutoLogin() && m_settings.GetShowMainAfterLogin()) || noDomains;
        FirstLogin() = false;
    }
    if (openMain)
        PostOpenMainPanel();
    if (!update.version.empty())
        OfferUpdate(update);
    // The servers from each login's reply are stored and saved.
    m_settings.SetReplyServers(server1, server2);
    m_settings.Save();
    Deliver(m_notices.LoginSucceeded(egress, update.version));
}

// Called on the engine thread: copy what is needed and push it over to the loop thread.
void ControlCore::Observer::OnLoginSucceeded(const LoginReply& reply)
{
    // Copies the reply's parts into the lambda, because the reply belongs to the engine thread's
    // call. SessionChanged runs after LoginSucceeded, so the tip shows the new online state.
    m_window.PostToSelf([window = &m_window, update = reply.Update(), s1 = reply.server1,
                         s2 = reply.server2, egress = reply.egress] {
        window->LoginSucceeded(update, s1, s2, egress);
        window->SessionChanged();
    });
}

// Called on the engine thread.
void ControlCore::Observer::OnLoginFailed(const std::string& message)
{
    m_window.PostToSelf([window = &m_window, message] {
        window->Deliver(window->m_notices.LoginRefused(message));
        window->SessionChanged();
    });
}

void ControlCore::Observer::OnLoginStarted(int)
{
    m_window.PostToSelf([window = &m_window] { window->SessionChanged(); });
}

// Called on the engine thread, where the engine's state may be read: a session that
// ended by itself is already logging in again, one the user ended is stopped.
void ControlCore::Observer::OnSessionReset()
{
    // The state is read here, on the engine thread, because by the time the posted work runs the
    // engine may have moved on.
    const bool lost = m_window.m_engine.State() == SessionState::LoggingIn;
    m_window.PostToSelf([window = &m_window, lost] {
        window->SetOnline(false);
        window->SessionChanged();
        if (lost)
            window->Deliver(window->m_notices.SessionLost());
    });
}
