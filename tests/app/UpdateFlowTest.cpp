// A login reply that offers a new version, end to end: a real engine against the protocol
// peer on loopback, the control window with the update hand-off the client wires, and the
// installer served over HTTP on loopback.
#include "app/ControlWindow.h"
#include "app/QtExecutor.h"
#include "tests/support/DialogProbe.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/MessageCapture.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"
#include "ui/update/CNewVerDlg.h"
#include "ui/update/CUpgradeDlg.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QtTest>
#include <memory>
#include <optional>

namespace {

// Lists the visible top-level windows of one type. The update dialogs are opened by the hand-off
// rather than by the test, so they are found this way. A hidden window is not counted, even while
// its object still exists.
template <typename Window> QList<Window*> Shown()
{
    QList<Window*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<Window*>(widget); window && window->isVisible())
            windows << window;
    return windows;
}

} // namespace

class UpdateFlowTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<test::SessionFixture> m_session;
    QtExecutor m_executor;
    std::unique_ptr<ControlWindow> m_window;
    // Serves the installer on loopback and records each request line, which lets a test check what
    // was or was not downloaded.
    std::unique_ptr<LoopbackHttpServer> m_server;
    // Record what the update dialogs would have opened, filled by the opener hooks that init
    // installs.
    QList<QUrl> m_openedFiles;
    QList<QUrl> m_openedPages;
    QStringList m_messages;
    // Optional so that capturing starts in init and is the first thing to end in cleanup.
    std::optional<MessageCapture> m_capture;

    QString Dir() const { return QString::fromStdString(m_session->dir.Path()); }

    // Runs the engine's pending work and then Qt's pending events. LogIn calls it both before and
    // after the peer answers, so the reply has reached the control window before the test checks
    // anything.
    void Settle()
    {
        m_session->engine.Flush();
        m_session->engine.Flush();
        QCoreApplication::processEvents();
    }

    // All four server addresses point to loopback, and the ports come from the protocol peer. Poll
    // waits up to 5000 ms and must report at least one event handled, or the login never reached
    // the peer.
    void LogIn()
    {
        LoginRequest request;
        request.userName = "alice.ddns";
        const std::string self = "127.0.0.1";
        m_session->engine.StartLogin({request, self, self, self, self, m_session->peer.MainPort(),
                                      m_session->peer.AssPort()});
        Settle();
        QVERIFY(m_session->peer.Poll(5000) > 0);
        Settle();
    }

private Q_SLOTS:
    // Wires the hand-off before Create, as the client does. The static hooks then redirect
    // downloads into the session directory and record what would be opened, instead of launching
    // anything.
    void init()
    {
        m_session = std::make_unique<test::SessionFixture>();
        QVERIFY(m_session->Start());
        m_server = std::make_unique<LoopbackHttpServer>();
        m_window = std::make_unique<ControlWindow>(m_session->engine, m_session->settings,
                                                   m_executor, [] {});
        m_window->ExtraDialogs().mainPanel = [] {};
        // The hand-off the client itself wires.
        m_window->ExtraDialogs().updateNotice = &CUpgradeDlg::OfferUpdate;
        QVERIFY(m_window->Create());
        // A static flag, set for each test so that every login is treated as the first one.
        ControlWindow::FirstLogin() = true;

        m_openedFiles.clear();
        m_openedPages.clear();
        CUpgradeDlg::SetProgramDirectory(Dir());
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

    // The update dialogs are top-level widgets that the test does not own, so they are deleted
    // here. The static hooks are cleared because their lambdas capture this, which is about to go
    // away.
    void cleanup()
    {
        m_capture.reset();
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<CUpgradeDlg*>(widget) || qobject_cast<CNewVerDlg*>(widget))
                delete widget;
        m_window.reset();
        m_session.reset();
        m_server.reset();
        CUpgradeDlg::SetFileOpener({});
        CUpgradeDlg::SetProgramDirectory({});
        CNewVerDlg::SetUrlOpener({});
    }

    // A forced update shows only the upgrade dialog. It downloads the 51533-byte installer into
    // the program directory with a single GET, opens the file, closes itself and raises no message
    // box.
    void aForcedUpdateDownloadsAndOpensTheInstaller()
    {
        const QByteArray installer = Payload(5 * 10240 + 333);
        m_server->Route(QStringLiteral("/download/QelSetup.exe"),
                        HttpResponse("200 OK", installer));
        ProtocolPeer::Reply reply;
        reply.version = "3.1.0";
        reply.downloadUrl = m_server->Url(QStringLiteral("/download/QelSetup.exe")).toStdString();
        reply.forceUpdate = true;
        m_session->peer.SetReply(reply);

        LogIn();
        QTRY_COMPARE(Shown<CUpgradeDlg>().size(), 1);
        QCOMPARE(test::Find<QLabel>(Shown<CUpgradeDlg>()[0], "1011")->text(),
                 QStringLiteral("3.1.0"));
        QVERIFY(Shown<CNewVerDlg>().isEmpty());

        const QString saved = Dir() + "/QelSetup.exe";
        // The download runs asynchronously, so the test waits up to 30 s for the opener to be
        // called with the saved path.
        QTRY_COMPARE_WITH_TIMEOUT(m_openedFiles, QList<QUrl>{QUrl::fromLocalFile(saved)}, 30000);
        QCOMPARE(QByteArray::fromStdString(test::ReadFile(saved.toStdString())), installer);
        QTRY_VERIFY(Shown<CUpgradeDlg>().isEmpty());
        QCOMPARE(m_server->Requests(), QStringList{"GET /download/QelSetup.exe HTTP/1.1"});
        QVERIFY(m_messages.isEmpty());
    }

    // An optional update shows only the notice dialog. Its button passes the download URL to the
    // page opener, and nothing is fetched from the server.
    void anOptionalUpdateIsAnnounced()
    {
        ProtocolPeer::Reply reply;
        reply.version = "3.1.0";
        reply.downloadUrl = m_server->Url(QStringLiteral("/download/QelSetup.exe")).toStdString();
        m_session->peer.SetReply(reply);

        LogIn();
        QTRY_COMPARE(Shown<CNewVerDlg>().size(), 1);
        CNewVerDlg* notice = Shown<CNewVerDlg>()[0];
        QCOMPARE(test::Find<QLabel>(notice, "1011")->text(), QStringLiteral("3.1.0"));
        QTest::mouseClick(test::Find<QPushButton>(notice, "1018"), Qt::LeftButton);
        QCOMPARE(m_openedPages,
                 QList<QUrl>{QUrl(m_server->Url(QStringLiteral("/download/QelSetup.exe")))});
        QVERIFY(Shown<CUpgradeDlg>().isEmpty());
        QVERIFY(m_server->Requests().isEmpty());
    }
};

QTEST_MAIN(UpdateFlowTest)
#include "UpdateFlowTest.moc"
