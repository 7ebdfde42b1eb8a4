#include "app/CQelClientApp.h"

#include "app/UnixSignalWatcher.h"
#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "config/ProductInfo.h"

#include <QApplication>
#include <csignal>
#include <string>

namespace {

std::string Banner()
{
    std::string banner = "\n";
    for (const char* line :
         {ProductInfo::kVersionLine, ProductInfo::kRightsLine, ProductInfo::kWebBaseUrl}) {
        banner += line;
        banner += '\n';
    }
    return banner;
}

} // namespace

CQelClientApp::CQelClientApp(int argc, char** argv) : m_argc(argc), m_argv(argv) {}

CQelClientApp::~CQelClientApp()
{
    ShutdownClient();
}

int CQelClientApp::Run()
{
    if (InitInstance() && m_bClientUp)
        m_nExitCode = m_app->exec();
    ExitInstance();
    return m_nExitCode;
}

bool CQelClientApp::InitInstance()
{
    // The command line is read before Qt sees it: Qt takes its own switches out of argv,
    // and "-up" counts only as the one and only argument.
    m_cmdInfo = CommandLineInfo::Parse(m_argc, m_argv);

    // A second copy, service or not, ends at once and silently.
    if (!m_instanceGuard.Acquire(kInstanceName)) {
        m_nExitCode = 0;
        return false;
    }

    if (m_cmdInfo.m_bServiceMode) {
        // Service mode is not built yet; such a start ends without doing anything.
        return false;
    }

    m_app = std::make_unique<QApplication>(m_argc, m_argv);
    m_signals = std::make_unique<UnixSignalWatcher>(std::initializer_list<int>{SIGTERM, SIGINT});
    QObject::connect(m_signals.get(), &UnixSignalWatcher::signalReceived, m_app.get(),
                     &QCoreApplication::quit);

    m_bClientUp = StartClient(m_cmdInfo.m_bDirectLogin);
    // A client that could not come up says so in its exit code as well as in the log.
    if (!m_bClientUp)
        m_nExitCode = 1;
    return true;
}

int CQelClientApp::ExitInstance()
{
    ShutdownClient();
    return m_nExitCode;
}

bool CQelClientApp::StartClient(bool directLogin)
{
    QEL_LOG(LogLevel::Info, Banner());

    if (!ClientSettings::Instance().Load()) {
        QEL_LOG(LogLevel::Errr, "读取设置失败！");
        return false;
    }

    // The session engine, the control window and the login join here as they land.
    (void)directLogin;
    return true;
}

void CQelClientApp::ShutdownClient()
{
    m_bClientUp = false;
}
