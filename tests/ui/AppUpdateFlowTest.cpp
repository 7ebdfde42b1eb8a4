// A login reply that offers a new version, end to end: a real engine against the protocol
// peer on loopback, the control window with the update hand-off the client wires, and the
// installer served over HTTP on loopback.
#include "app/ControlWindow.h"
#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DynamicDns.h"
#include "platform/Clock.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/DialogProbe.h"
#include "tests/ui/LoopbackHttpServer.h"
#include "tests/ui/MessageCapture.h"
#include "testserver/ProtocolPeer.h"
#include "ui/CNewVerDlg.h"
#include "update/CUpgradeDlg.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QtTest>
#include <memory>
#include <optional>

namespace {

// The visible top-level widgets of the given type, so a test can find a dialog that the code under
// test opened without holding a pointer to it.
template <typename Window> QList<Window*> Shown()
{
    QList<Window*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<Window*>(widget); window && window->isVisible())
            windows << window;
    return windows;
}

} // namespace

// Each test builds a fresh engine, peer, HTTP server and control window in init and takes them
// down in cleanup, in an order where nothing outlives what it refers to.
class AppUpdateFlowTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<test::TempDir> m_dir;
    std::unique_ptr<ClientSettings> m_settings;
    std::unique_ptr<Logger> m_log;
    // Not behind a pointer: the engine made in init refers to it, and it lives as long as the test
    // object.
    ManualClock m_clock;
    std::unique_ptr<DynamicDns> m_engine;
    std::unique_ptr<ProtocolPeer> m_peer;
    std::unique_ptr<ControlWindow> m_window;
    std::unique_ptr<LoopbackHttpServer> m_server;
    QList<QUrl> m_openedFiles;
    QList<QUrl> m_openedPages;
    QStringList m_messages;
    // Optional, so that init can start a fresh capture into m_messages and cleanup can end it
    // first.
    std::optional<MessageCapture> m_capture;

    QString Dir() const { return QString::fromStdString(m_dir->Path()); }

    // Flushes the engine twice and then lets Qt deliver pending events, so the window has reacted
    // before the test checks it.
    void Settle()
    {
        m_engine->Flush();
        m_engine->Flush();
        QCoreApplication::processEvents();
    }

    void LogIn()
    {
        LoginRequest request;
        request.userName = "alice.ddns";
        const std::string self = "127.0.0.1";
        m_engine->StartLogin(request, self, self, self, self, m_peer->MainPort(),
                             m_peer->AssPort());
        Settle();
        // The peer gets up to five seconds to receive and answer the login; the second Settle lets
        // the reply be handled.
        QVERIFY(m_peer->Poll(5000) > 0);
        Settle();
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<test::TempDir>();
        m_settings = std::make_unique<ClientSettings>(m_dir->File("qelclient.dat"));
        m_log = std::make_unique<Logger>(m_dir->File("qelclient.log"));
        m_engine = std::make_unique<DynamicDns>(*m_settings, *m_log, m_clock);
        m_peer = std::make_unique<ProtocolPeer>();
        QVERIFY(m_peer->Open("127.0.0.1"));
        QVERIFY(m_engine->Start());
        m_server = std::make_unique<LoopbackHttpServer>();
        m_window = std::make_unique<ControlWindow>(*m_engine, *m_settings, [] {});
        m_window->ExtraDialogs().mainPanel = [] {};
        // The hand-off the client itself wires.
        m_window->ExtraDialogs().updateNotice = &CUpgradeDlg::OfferUpdate;
        QVERIFY(m_window->Create());
        ControlWindow::FirstLogin() = true;

        m_openedFiles.clear();
        m_openedPages.clear();
        // The program directory is the test's folder, so the downloaded installer lands there and
        // is removed with it.
        CUpgradeDlg::SetProgramDirectory(Dir());
        // Records the URL the dialog opens instead of launching anything, and reports success.
        CUpgradeDlg::SetFileOpener([this](const QUrl& url) {
            m_openedFiles << url;
            return true;
        });
        CNewVerDlg::SetUrlOpener([this](const QUrl& url) {
            m_openedPages << url;
            return true;
        });
        m_capture.emplace(m_messages);
    }

    void cleanup()
    {
        // Ends the capture first and deletes update dialogs still open before the window and
        // engine go. The engine stops before the peer is destroyed, and the folder goes last
        // because the settings and log files live in it.
        m_capture.reset();
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<CUpgradeDlg*>(widget) || qobject_cast<CNewVerDlg*>(widget))
                delete widget;
        m_window.reset();
        m_engine->Stop();
        m_engine.reset();
        m_peer.reset();
        m_server.reset();
        m_log.reset();
        m_settings.reset();
        // The static hooks are cleared so no later test calls closures that capture this object.
        CUpgradeDlg::SetFileOpener({});
        CUpgradeDlg::SetProgramDirectory({});
        CNewVerDlg::SetUrlOpener({});
        m_dir.reset();
    }

    void aForcedUpdateDownloadsAndOpensTheInstaller()
    {
        // 5 * 10240 + 333 = 51533 bytes, five whole multiples of 10240 plus an uneven tail.
        const QByteArray installer = Payload(5 * 10240 + 333);
        m_server->Route(QStringLiteral("/download/QelSetup.exe"),
                        HttpResponse("200 OK", installer));
        ProtocolPeer::Reply reply;
        reply.version = "3.1.0";
        reply.downloadUrl = m_server->Url(QStringLiteral("/download/QelSetup.exe")).toStdString();
        reply.forceUpdate = true;
        m_peer->SetReply(reply);

        LogIn();
        QTRY_COMPARE(Shown<CUpgradeDlg>().size(), 1);
        QCOMPARE(test::Find<QLabel>(Shown<CUpgradeDlg>()[0], "1011")->text(),
                 QStringLiteral("3.1.0"));
        // A forced update opens the download dialog directly; no optional notice may appear.
        QVERIFY(Shown<CNewVerDlg>().isEmpty());

        const QString saved = Dir() + "/QelSetup.exe";
        // The download gets up to 30 seconds; after that, the saved bytes must match the served
        // payload, and exactly one GET must have reached the server.
        QTRY_COMPARE_WITH_TIMEOUT(m_openedFiles, QList<QUrl>{QUrl::fromLocalFile(saved)}, 30000);
        QCOMPARE(QByteArray::fromStdString(test::ReadFile(saved.toStdString())), installer);
        QTRY_VERIFY(Shown<CUpgradeDlg>().isEmpty());
        QCOMPARE(m_server->Requests(), QStringList{"GET /download/QelSetup.exe HTTP/1.1"});
        QVERIFY(m_messages.isEmpty());
    }

    void anOptionalUpdateIsAnnounced()
    {
        ProtocolPeer::Reply reply;
        reply.version = "3.1.0";
        reply.downloadUrl = m_server->Url(QStringLiteral("/download/QelSetup.exe")).toStdString();
        m_peer->SetReply(reply);

        LogIn();
        QTRY_COMPARE(Shown<CNewVerDlg>().size(), 1);
        CNewVerDlg* notice = Shown<CNewVerDlg>()[0];
        QCOMPARE(test::Find<QLabel>(notice, "1011")->text(), QStringLiteral("3.1.0"));
        // Button 1018 of the notice passes the download URL to the page opener.
        QTest::mouseClick(test::Find<QPushButton>(notice, "1018"), Qt::LeftButton);
        QCOMPARE(m_openedPages,
                 QList<QUrl>{QUrl(m_server->Url(QStringLiteral("/download/QelSetup.exe")))});
        QVERIFY(Shown<CUpgradeDlg>().isEmpty());
        // No route is set in this test, and the empty request list shows that the notice only
        // opened the page and downloaded nothing.
        QVERIFY(m_server->Requests().isEmpty());
    }
};

QTEST_MAIN(AppUpdateFlowTest)
#include "AppUpdateFlowTest.moc"
