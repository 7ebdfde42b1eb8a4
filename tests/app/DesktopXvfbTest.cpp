// The client as a process on an X server with a tray (run by with-xvfb), driven through
// xdotool as a user would: windows closed, the tray icon clicked, Exit chosen.
#include "config/ClientSettings.h"
#include "ddns/ServerMessage.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PeerThread.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QtTest>
#include <filesystem>

namespace {

QStringList Xdo(const QStringList& args)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), args);
    xdotool.waitForFinished(10000);
    return QString::fromUtf8(xdotool.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// The client's visible windows: id and title.
QList<std::pair<QString, QString>> ClientWindows()
{
    QList<std::pair<QString, QString>> windows;
    for (const QString& id : Xdo({"search", "--onlyvisible", "--class", "qelclient"}))
        windows.append({id, Xdo({"getwindowname", id}).value(0)});
    return windows;
}

QString WindowTitled(const QString& title)
{
    for (const auto& [id, name] : ClientWindows())
        if (name == title)
            return id;
    return {};
}

// The tray icon and a popup menu are both untitled, that is named after the program.
QStringList Untitled()
{
    QStringList ids;
    for (const auto& [id, name] : ClientWindows())
        if (name == QLatin1String("qelclient"))
            ids << id;
    return ids;
}

} // namespace

class DesktopXvfbTest : public QObject
{
    Q_OBJECT

private:
    QString m_tray;

    void OpenTrayMenu()
    {
        // Xvfb now and then loses a click that comes right after a window went; one more
        // click then opens the menu.
        for (int attempt = 0; attempt < 3 && Untitled().size() < 2; ++attempt) {
            Xdo({"mousemove", "--window", m_tray, "11", "15", "click", "3"});
            if (QTest::qWaitFor([] { return Untitled().size() == 2; }, 3000))
                break;
        }
        QCOMPARE(Untitled().size(), 2);
    }

    // A step of a scenario: "see TITLE", "close TITLE", "menu KEY...", "click X N" (N clicks
    // at X in the icon as one gesture), "no menu".
    void Run(const QString& step)
    {
        QStringList words = step.split(' ');
        const QString verb = words.takeFirst();
        if (verb == "see" || verb == "close") {
            const QString title = words.join(' ');
            QTRY_VERIFY2_WITH_TIMEOUT(!WindowTitled(title).isEmpty(), qPrintable(step), 10000);
            if (verb == "close") {
                Xdo({"windowfocus", "--sync", WindowTitled(title), "key", "Escape"});
                QTRY_VERIFY2_WITH_TIMEOUT(WindowTitled(title).isEmpty(), qPrintable(step), 5000);
            }
        } else if (verb == "menu") {
            OpenTrayMenu();
            Xdo(QStringList{"key"} + words);
        } else if (verb == "click") {
            Xdo({"mousemove", "--window", m_tray, words[0], "15", "click", "--repeat", words[1],
                 "--delay", "80", "1"});
        } else if (verb == "no") {
            // A menu would be up within a moment of the click.
            QVERIFY(!QTest::qWaitFor([] { return Untitled().size() > 1; }, 1000));
            QCOMPARE(Untitled(), QStringList{m_tray});
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("xdotool").isEmpty())
            QSKIP("xdotool is not installed (scripts/install-deps brings it)");
        // trayer takes the tray selection a moment after it starts.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    }

    void scenario_data()
    {
        QTest::addColumn<bool>("showMain");
        QTest::addColumn<bool>("upgrade");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("ending");
        const QString ping = "menu Down Down Down Down Down Right Down Down Down Return";
        const QString serverSettings = "menu Down Down Down Down Right Down Down Return";
        QTest::newRow("closed windows leave the session running")
            << true << false
            << QStringList{"close 动态域名主面板", ping, "close ping命令工具", serverSettings,
                           "close 服务器设置"}
            << "signal";
        // Clicks a few pixels apart make no double click together.
        QTest::newRow("double click opens the main panel, a single click nothing")
            << false << false
            << QStringList{"click 3 1",          "no menu", "click 18 2",
                           "see 动态域名主面板", "no menu", "close 动态域名主面板"}
            << "exit";
        QTest::newRow("Exit with the upgrade window open")
            << false << true << QStringList{"see 系统升级"} << "exit";
        QTest::newRow("SIGTERM with the upgrade window open")
            << false << true << QStringList{"see 系统升级"} << "signal";
    }

    void scenario()
    {
        QFETCH(bool, showMain);
        QFETCH(bool, upgrade);
        QFETCH(QStringList, steps);
        QFETCH(QString, ending);

        test::TempDir dir;
        const std::string exe = dir.File("qelclient");
        std::filesystem::copy_file(QEL_CLIENT_EXE, exe);
        std::filesystem::copy_file(QEL_CLIENT_HEADLESS_EXE, dir.File("qelclient-headless"));

        // An installer that never arrives whole keeps the upgrade window downloading.
        LoopbackHttpServer http;
        http.Hold("/QelUpdate.bin",
                  "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + QByteArray(2000, 'x'));
        test::PeerThread peer;
        QVERIFY(peer.Ok());
        ProtocolPeer::Reply reply;
        reply.reportSpan = 200;
        if (upgrade) {
            reply.version = "3.01";
            reply.downloadUrl = http.Url("/QelUpdate.bin").toStdString();
            reply.forceUpdate = true;
        }
        peer->SetReply(reply);

        ClientSettings settings(dir.File("qelclient.dat"));
        settings.SetUserName("alice.ddns");
        settings.SetPassword("s3cret");
        settings.SetServer1("127.0.0.1");
        settings.SetServer2("127.0.0.1");
        settings.SetMainPort(peer->MainPort());
        settings.SetAssPort(peer->AssPort());
        settings.SetDomains({"alpha.example.net"});
        settings.SetAutoLogin(true);
        settings.SetShowMainAfterLogin(showMain);
        QVERIFY(settings.Save());

        QProcess client;
        const auto stop = qScopeGuard([&client] {
            client.kill();
            client.waitForFinished();
        });
        client.start(QString::fromStdString(exe), {});
        QVERIFY(client.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(peer->Of(0).size() >= 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(Untitled().size(), 1, 10000);
        m_tray = Untitled().value(0);

        for (const QString& step : steps) {
            Run(step);
            if (QTest::currentTestFailed())
                return;
        }
        QCOMPARE(client.state(), QProcess::Running);
        const size_t heartbeats = peer->Of(0).size();
        QTRY_VERIFY_WITH_TIMEOUT(peer->Of(0).size() >= heartbeats + 2, 10000);

        if (ending == "exit")
            Run("menu Up Return");
        else
            client.terminate();
        QVERIFY(client.waitForFinished(10000));
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(peer->Of(CMD_OFFLINE).size(), size_t(1), 5000);
        QCOMPARE(peer->Of(CMD_LOGIN).size(), size_t(1));
    }
};

QTEST_MAIN(DesktopXvfbTest)
#include "DesktopXvfbTest.moc"
