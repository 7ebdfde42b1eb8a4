#include "app/CQelClientApp.h"

#include "app/ClientFront.h"
#include "app/CommandLineTool.h"
#include "app/ControlCore.h"
#include "app/ControlRequests.h"
#include "app/CoreExecutor.h"
#include "app/Executor.h"
#include "app/ServiceMode.h"
#include "app/UnixSignalWatcher.h"
#include "config/ClientSettings.h"
#include "config/FileLocations.h"
#include "config/LogJournal.h"
#include "config/Logger.h"
#include "config/ProductInfo.h"
#include "ddns/DynamicDns.h"
#include "ddns/LoginTarget.h"
#include "platform/PlatformInfo.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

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

CQelClientApp::CQelClientApp(int argc, char** argv, std::unique_ptr<ClientFront> front)
    : m_argc(argc), m_argv(argv), m_front(std::move(front))
{
}

CQelClientApp::~CQelClientApp()
{
    ShutdownClient();
}

std::string CQelClientApp::InstanceName()
{
    return std::string(kInstanceName) + "." + std::to_string(getuid());
}

int CQelClientApp::Run()
{
    // The options answer and end: no instance guard, no engine, no window.
    if (CommandLineTool::Handles(m_argc, m_argv))
        return CommandLineTool::Run(m_argc, m_argv, InstanceName());
    if (InitInstance() && m_bClientUp && !m_bQuitRequested)
        m_nExitCode = m_executor->Run();
    ExitInstance();
    return m_nExitCode;
}

bool CQelClientApp::InitInstance()
{
    // The command line is read before Qt may see it: Qt takes its own switches out of
    // argv, and "-up" counts only as the one and only argument.
    m_cmdInfo = CommandLineInfo::Parse(m_argc, m_argv);

    // A second copy, service or not, ends at once and silently.
    if (!m_instanceGuard.Acquire(InstanceName())) {
        m_nExitCode = 0;
        return false;
    }
    if (CommandLineTool::Foreground(m_argc, m_argv))
        Logger::Instance().SetEcho(stderr);

    // Before the first line is logged: the log's place depends on it.
    FileLocations::Settle(m_cmdInfo.m_bServiceMode);
    std::string folderError;
    const bool foldersReady = FileLocations::Current().Prepare(folderError);
    Logger::Instance().SetJournal(LogJournal::Wanted(m_cmdInfo.m_bServiceMode));
    if (!foldersReady)
        QEL_LOG_FAILURE("创建文件夹失败！" + folderError);

    if (m_cmdInfo.m_bServiceMode) {
        RunAsService();
        return false;
    }

    // Without a display the client keeps its session without windows, on a loop that
    // loads no Qt at all.
    CreateExecutor(m_front && HasDisplay());
    m_signals = std::make_unique<UnixSignalWatcher>(
        *m_executor, std::initializer_list<int>{SIGTERM, SIGINT}, [this](int) { RequestQuit(); });

    m_bClientUp = StartClient(m_cmdInfo.m_bDirectLogin);
    if (m_bClientUp)
        StartControlServer();
    // A client that could not come up says so in its exit code as well as in the log.
    if (!m_bClientUp)
        m_nExitCode = 1;
    return true;
}

void CQelClientApp::CreateExecutor(bool windowed)
{
    m_bWindowed = windowed;
    if (m_bWindowed)
        m_executor = m_front->CreateExecutor(m_argc, m_argv);
    else
        m_executor = std::make_unique<CoreExecutor>();
}

void CQelClientApp::RunAsService()
{
    // A service has no display and needs no window: the session, the control window's
    // watch and the status reports are all it does.
    int watchdogTimer = 0;
    ServiceMode* running = nullptr;
    ServiceMode service(
        {.start =
             [this, &running] {
                 CreateExecutor(false);
                 m_signals = std::make_unique<UnixSignalWatcher>(
                     *m_executor, std::initializer_list<int>{SIGTERM, SIGINT}, [&running](int) {
                         if (running)
                             running->OnStopSignal();
                     });
                 m_bClientUp = StartClient(true);
                 if (m_bClientUp)
                     StartControlServer();
                 return m_bClientUp;
             },
         .run = [this] { m_nExitCode = m_executor->Run(); },
         .quit = [this] { RequestQuit(); },
         .shutdown = [this] { ShutdownClient(); },
         .addWatchdogTimer =
             [&watchdogTimer](TimerHandler* handler, unsigned ms) {
                 watchdogTimer = DynamicDns::Instance().Loop().AddTimer(ms, handler);
             },
         .removeWatchdogTimer =
             [&watchdogTimer] { DynamicDns::Instance().Loop().RemoveTimer(watchdogTimer); }},
        PlatformInfo::Get().platformId);
    running = &service;
    const int lastError = service.RunAsService();
    running = nullptr;
    m_nExitCode = lastError;
}

int CQelClientApp::ExitInstance()
{
    ShutdownClient();
    return m_nExitCode;
}

void CQelClientApp::RequestQuit()
{
    // A signal may come while a dialog runs its own loop (the login dialog at start-up):
    // end those loops too, so that the teardown runs.
    m_bQuitRequested = true;
    if (m_bWindowed)
        m_front->EndModalLoops();
    // Ends the loop without asking any window (the upgrade window would ask the user and
    // could refuse). A running download stops when the loop has ended.
    m_executor->Quit(0);
}

bool CQelClientApp::WantsWindows(int argc, char** argv)
{
    return HasDisplay() && !CommandLineInfo::Parse(argc, argv).m_bServiceMode;
}

bool CQelClientApp::HasDisplay()
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* value = std::getenv(name); value && *value)
            return true;
    return false;
}

bool CQelClientApp::StartClient(bool directLogin)
{
    if (m_bWindowed)
        m_front->LoadSkin();
    QEL_LOG(LogLevel::Info, Banner());

    if (!DynamicDns::Instance().Start()) {
        QEL_LOG(LogLevel::Errr, "初始化网络失败！");
        return false;
    }
    ClientSettings& settings = ClientSettings::Instance();
    if (!settings.Load()) {
        QEL_LOG_FAILURE("读取设置失败！" + settings.LastError());
        return false;
    }
    for (const ClientSettings::LoadWarning& warning : settings.LoadWarnings())
        QEL_LOG(LogLevel::Warn, settings.WarningText(warning));

    if (m_bWindowed)
        m_controlWindow =
            m_front->CreateControlWindow(DynamicDns::Instance(), ClientSettings::Instance(),
                                         *m_executor, &LoginWithStoredSettings);
    else
        m_controlWindow =
            std::make_unique<ControlCore>(DynamicDns::Instance(), ClientSettings::Instance(),
                                          *m_executor, &LoginWithStoredSettings);
    // Exit ends the client the way a signal does.
    m_controlWindow->SetExitHandler([this] { RequestQuit(); });
    m_controlWindow->Create();

    if (directLogin || ClientSettings::Instance().GetAutoLogin())
        LoginWithStoredSettings();
    else if (m_bWindowed)
        m_front->OpenLoginDialog();
    return true;
}

void CQelClientApp::StartControlServer()
{
    ControlCore* control = m_controlWindow.get();
    Executor* executor = m_executor.get();
    auto requests = std::make_shared<ControlRequests>(
        DynamicDns::Instance(), ClientSettings::Instance(),
        ControlRequests::Commands{
            .login = [executor] { executor->Post([] { LoginWithStoredSettings(); }); },
            .logout =
                [executor, control] {
                    executor->Post([control] { control->OnCommand(Command::LogOut); });
                },
            .reloadAccount =
                [executor] {
                    executor->Post([] {
                        if (!ClientSettings::Instance().Load())
                            QEL_LOG(LogLevel::Errr, "读取设置失败！");
                        LoginWithStoredSettings();
                    });
                }});
    m_controlServer.Start(m_instanceGuard.Fd(), [requests](const std::string& command) {
        return requests->Handle(command);
    });
}

void CQelClientApp::ShutdownClient()
{
    // No question is taken over once the teardown has begun.
    m_controlServer.Stop();
    if (m_controlWindow)
        m_controlWindow->Destroy();
    // Sends the offline notice while online; harmless when the engine never started.
    DynamicDns::Instance().Stop();
    m_controlWindow.reset();
    if (m_bWindowed)
        m_front->Shutdown();
    m_bClientUp = false;
}

void CQelClientApp::LoginWithStoredSettings()
{
    DynamicDns::Instance().StartLogin(LoginTarget::FromSettings(ClientSettings::Instance()));
}
