#include "app/ControlCore.h"

#include "config/ClientSettings.h"
#include "ddns/DynamicDns.h"
#include "ddns/LoginReply.h"
#include "platform/NetworkState.h"

bool& ControlCore::FirstLogin()
{
    static bool firstLogin = true;
    return firstLogin;
}

ControlCore::ControlCore(DynamicDns& engine, ClientSettings& settings,
                         std::function<void()> loginWithStoredSettings,
                         std::function<bool()> networkAlive)
    : m_engine(engine), m_settings(settings),
      m_loginWithStoredSettings(std::move(loginWithStoredSettings)),
      m_networkAlive(networkAlive ? std::move(networkAlive) : std::function<bool()>(IsNetworkAlive))
{
    setObjectName(QStringLiteral("DDNS_TRAY"));
    m_networkTimer.setInterval(kNetworkCheckMs);
    connect(&m_networkTimer, &QTimer::timeout, this, &ControlCore::CheckNetwork);
}

ControlCore::~ControlCore()
{
    ControlCore::Destroy();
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

void ControlCore::PostOpenMainPanel()
{
    QMetaObject::invokeMethod(
        this, [this] { OnCommand(Command::OpenMainPanel); }, Qt::QueuedConnection);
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
        m_engine.PostLogout();
        m_networkTimer.stop();
        break;
    case Command::AutoLogin: {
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
    case Command::Exit:
        Q_EMIT exitRequested();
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
    if (!m_networkTimer.isActive())
        m_networkTimer.start();
}

void ControlCore::CheckNetwork()
{
    const bool alive = m_networkAlive();
    if (!m_bNetworkKnown) {
        m_bNetworkKnown = true;
        m_bLastNetworkAlive = alive;
        return;
    }
    if (alive != m_bLastNetworkAlive) {
        if (alive)
            m_loginWithStoredSettings();
        else
            m_engine.PostLogout();
        m_bLastNetworkAlive = alive;
    }
}

void ControlCore::LoginSucceeded(const UpdateInfo& update, const std::string& server1,
                                 const std::string& server2)
{
    SetOnline(true);
    StartNetworkWatch();
    const bool noDomains = m_settings.GetDomainCount() == 0;
    bool openMain = noDomains;
    if (FirstLogin()) {
        openMain = (m_settings.GetAutoLogin() && m_settings.GetShowMainAfterLogin()) || noDomains;
        FirstLogin() = false;
    }
    if (openMain)
        PostOpenMainPanel();
    if (!update.version.empty())
        OfferUpdate(update);
    m_settings.SetReplyServers(server1, server2);
    m_settings.Save();
}

// Called on the engine thread: copy what is needed and hand it over to this object.
void ControlCore::Observer::OnLoginSucceeded(const LoginReply& reply)
{
    QMetaObject::invokeMethod(
        &m_window,
        [window = &m_window, update = reply.Update(), s1 = reply.server1, s2 = reply.server2] {
            window->LoginSucceeded(update, s1, s2);
        },
        Qt::QueuedConnection);
}

// Called on the engine thread.
void ControlCore::Observer::OnSessionReset()
{
    QMetaObject::invokeMethod(
        &m_window, [window = &m_window] { window->SetOnline(false); }, Qt::QueuedConnection);
}
