// The upgrade window on the offscreen platform, downloading from a small HTTP server on
// loopback into a temporary program directory.
#include "net/UpdateDownload.h"
#include "tests/support/DialogProbe.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/MessageCapture.h"
#include "tests/support/ServerText.h"
#include "tests/support/TestSupport.h"
#include "ui/kit/MessageBox.h"
#include "ui/update/CUpgradeDlg.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QUrl>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace {

// The status line after a failed download. Tests compare the label against it character for
// character.
const QString kFailedText = QStringLiteral("下载文件失败，本窗口60秒后自动关闭");
// The status line when the file cannot be saved. Tests tell this case apart from a failed download
// by it.
const QString kSaveFailedText = QStringLiteral("保存下载的文件失败，本窗口60秒后自动关闭");
// The confirmation question in the "caption|text" form that the message capture records.
const QString kConfirmText = QStringLiteral("提示|确认要终止升级吗?");
// The server route used for the normal download. Its last part gives the default saved name that
// Saved assumes.
const QString kFilePath = QStringLiteral("/p/QelUpdate.exe");
// A small limit, so that a body over it is quickly served.
constexpr qsizetype kLimit = 25000;

// The first argument fills the total and the second the downloaded count. For example, Progress(0,
// 25000) is the line for a 25000-byte body sent without a length.
QString Progress(qint64 total, qint64 downloaded)
{
    return QStringLiteral("开始下载文件,总长度:%1字节,已下载:%2字节").arg(total).arg(downloaded);
}

// The body is sent in 3000-byte chunks, each with a hex size line. A 25000-byte body gives eight
// chunks of size "bb8" and one of "3e8". With finished false the closing zero chunk is left out,
// and Connection: close ends the transfer cut short.
QByteArray ChunkedResponse(const QByteArray& body, bool finished = true)
{
    QByteArray response =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (qsizetype at = 0; at < body.size(); at += 3000) {
        const QByteArray part = body.mid(at, 3000);
        response += QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
    }
    if (finished)
        response += "0\r\n\r\n";
    return response;
}

using Events = QList<QPair<int, qint64>>;

// What a successful download reports: its start, one progress per written chunk, done.
Events ExpectedEvents(qint64 announced, qint64 size)
{
    // The started event carries the announced length, 0 when none is sent. The loop then adds one
    // progress per kChunkBytes written, the last one holding the remainder. For example, a size of
    // 2*kChunkBytes+1 gives progress kChunkBytes, kChunkBytes, 1, and size 0 gives only started
    // and done.
    Events events{{UpdateDownload::DOWNLOAD_STARTED, announced}};
    for (qint64 left = size; left > 0; left -= qint64(UpdateDownload::kChunkBytes))
        events.append({UpdateDownload::DOWNLOAD_PROGRESS,
                       std::min<qint64>(left, qint64(UpdateDownload::kChunkBytes))});
    events.append({UpdateDownload::DOWNLOAD_DONE, 0});
    return events;
}

// A snapshot of the window at the moment the file opener is called. The -1 values remain when no
// window was alive to read.
struct Opened
{
    QUrl url;
    QString status;
    int progressValue = -1;
    int progressMaximum = -1;
    bool inCorner = false;
};

} // namespace

class UpgradeDlgTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<test::TempDir> m_dir;
    std::unique_ptr<LoopbackHttpServer> m_server;
    // Becomes null when the window deletes itself, which QTRY_VERIFY(m_dlg.isNull()) waits for.
    QPointer<CUpgradeDlg> m_dlg;
    // Records each downloadEvent emission as its code and number, in order.
    std::unique_ptr<QSignalSpy> m_events;
    QList<Opened> m_opened;
    QStringList m_messages;
    // Emplaced in init, and again in cancellingTheQuestionKeepsDownloading after that test
    // installs its own hook. Reset first in cleanup.
    std::optional<MessageCapture> m_capture;

    QString Dir() const { return QString::fromStdString(m_dir->Path()); }
    QString Saved(const QString& name = QStringLiteral("QelUpdate.exe")) const
    {
        return Dir() + "/" + name;
    }

    // The spy is attached before StartDownload so the first event, DOWNLOAD_STARTED, is not
    // missed. StartDownload must report that the download began.
    void Start(const QString& url)
    {
        m_dlg = new CUpgradeDlg;
        m_events = std::make_unique<QSignalSpy>(m_dlg.data(), &CUpgradeDlg::downloadEvent);
        m_dlg->SetUpdateInfo(url, QStringLiteral("3.1.0"));
        m_dlg->show();
        QVERIFY(m_dlg->StartDownload());
    }

    // Turns the spy's argument lists into pairs, so they compare directly with ExpectedEvents.
    Events Reported() const
    {
        Events events;
        for (const QList<QVariant>& args : *m_events)
            events.append({args.at(0).toInt(), args.at(1).toLongLong()});
        return events;
    }

    int Reported(int code) const
    {
        int count = 0;
        for (const QList<QVariant>& args : *m_events)
            count += args.at(0).toInt() == code;
        return count;
    }

    // True once any terminal code has been emitted, whether failed, save failed or done. Tests
    // that expect no file opening poll this instead of m_opened.
    bool Ended() const
    {
        return Reported(UpdateDownload::DOWNLOAD_FAILED) + Reported(UpdateDownload::SAVE_FAILED) +
                   Reported(UpdateDownload::DOWNLOAD_DONE) >
               0;
    }

    QString Status() { return test::Find<QLabel>(m_dlg, "1009")->text(); }

    // Only visible CUpgradeDlg windows count, so a window that is closing does not keep an offer
    // blocked in the count.
    static QList<CUpgradeDlg*> UpgradeWindows()
    {
        QList<CUpgradeDlg*> windows;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<CUpgradeDlg*>(widget); window && window->isVisible())
                windows << window;
        return windows;
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<test::TempDir>();
        m_server = std::make_unique<LoopbackHttpServer>();
        m_opened.clear();
        // Each test saves into its own temporary directory. The stall time and byte limit are put
        // back to their defaults because some tests lower them.
        CUpgradeDlg::SetProgramDirectory(Dir());
        CUpgradeDlg::SetStallSeconds(UpdateDownload::kDefaultStallSeconds);
        CUpgradeDlg::SetMaxBytes(UpdateDownload::kDefaultMaxBytes);
        // Records what the window shows at the moment it opens the file.
        CUpgradeDlg::SetFileOpener([this](const QUrl& url) {
            Opened opened;
            opened.url = url;
            if (m_dlg) {
                opened.status = Status();
                opened.progressValue = test::Find<QProgressBar>(m_dlg, "1025")->value();
                opened.progressMaximum = test::Find<QProgressBar>(m_dlg, "1025")->maximum();
                // A window that grows with its status line does so on its next layout.
                QCoreApplication::sendPostedEvents(m_dlg, QEvent::LayoutRequest);
                opened.inCorner = m_dlg->frameGeometry().bottomRight() ==
                                  m_dlg->screen()->availableGeometry().bottomRight();
            }
            m_opened << opened;
            return true;
        });
        m_capture.emplace(m_messages);
    }

    void cleanup()
    {
        // The capture goes first, then every upgrade window is deleted. Deleting them must leave
        // no download running, and only after that are the spy, server, hooks and directory
        // released.
        m_capture.reset();
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<CUpgradeDlg*>(widget))
                delete widget;
        QVERIFY(!CUpgradeDlg::IsRunning());
        m_events.reset();
        m_server.reset();
        CUpgradeDlg::SetFileOpener({});
        CUpgradeDlg::SetProgramDirectory({});
        m_dir.reset();
    }

    void showsItsTextsInTheWorkAreaCorner()
    {
        auto* dlg = new CUpgradeDlg;
        m_dlg = dlg;
        QCOMPARE(dlg->windowTitle(), QStringLiteral("系统升级"));
        QCOMPARE(test::Find<QLabel>(dlg, "1011")->text(), QStringLiteral("版本号"));
        QCOMPARE(test::Find<QLabel>(dlg, "1009")->text(), QString());
        QCOMPARE(test::Find<QPushButton>(dlg, "2")->text(), QStringLiteral("停止升级"));
        QVERIFY(!dlg->windowIcon().isNull());
        QVERIFY(dlg->testAttribute(Qt::WA_DeleteOnClose));
        QVERIFY(!dlg->isModal());
        // Some label, not one reached by id, must carry the product heading.
        bool titled = false;
        for (const QLabel* label : dlg->findChildren<QLabel*>())
            titled |= label->text() == QStringLiteral("Varnek动态域名客户端升级，版本：");
        QVERIFY(titled);

        // SetUpdateInfo alone is enough for the version label to show the given version.
        dlg->SetUpdateInfo(m_server->Url(kFilePath), QStringLiteral("3.1.0"));
        QCOMPARE(test::Find<QLabel>(dlg, "1011")->text(), QStringLiteral("3.1.0"));

        // The size after adjustSize must survive show, with the frame's bottom-right on the
        // available geometry's bottom-right.
        dlg->adjustSize();
        const QSize size = dlg->size();
        dlg->show();
        QCOMPARE(dlg->size(), size);
        QCOMPARE(dlg->frameGeometry().bottomRight(),
                 dlg->screen()->availableGeometry().bottomRight());
    }

    void serverTextShowsAsItIs_data() { AddServerTextRows(); }

    void serverTextShowsAsItIs()
    {
        QFETCH(QString, text);
        CUpgradeDlg dlg;
        dlg.SetUpdateInfo(m_server->Url(kFilePath), text);
        auto* version = test::Find<QLabel>(&dlg, "1011");
        QCOMPARE(version->text(), text);
        QCOMPARE(version->textFormat(), Qt::PlainText);
    }

    // Each row gives an address and the expected saved name, taken after the last "/" or "\". An
    // address with no separator falls back to QelUpdate.exe. A name that ends in a separator, is
    // "." or "..", starts with a dot, or is the client's settings file gives no path. Other
    // client-named files such as the .deb and .log.txt are allowed.
    void downloadPathTakesTheAddressesLastPart_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name"); // empty: no file to save to
        QTest::newRow("web address") << "http://h/p/QelUpdate.exe"
                                     << "QelUpdate.exe";
        QTest::newRow("backslashes") << "x\\y\\z.exe"
                                     << "z.exe";
        QTest::newRow("no separator") << "noslash"
                                      << "QelUpdate.exe";
        QTest::newRow("folder") << "http://h/dir/" << QString();
        QTest::newRow("dot") << "http://h/dir/." << QString();
        QTest::newRow("dot dot") << "http://h/dir/.." << QString();
        QTest::newRow("trailing backslash") << "x\\y\\" << QString();
        QTest::newRow("hidden") << "http://h/.profile" << QString();
        QTest::newRow("the settings after a backslash") << "x\\qelclient.dat" << QString();
        QTest::newRow("a package named after the client") << "http://h/qelclient-3.2.deb"
                                                          << "qelclient-3.2.deb";
        QTest::newRow("a text beside the log") << "http://h/qelclient.log.txt"
                                               << "qelclient.log.txt";
    }

    void downloadPathTakesTheAddressesLastPart()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        CUpgradeDlg dlg;
        dlg.SetUpdateInfo(url, QStringLiteral("3.1.0"));
        // An empty expected name means GetDownloadPath returns an empty string. Otherwise the path
        // is the name inside the program directory.
        QCOMPARE(dlg.GetDownloadPath(), name.isEmpty() ? QString() : Saved(name));
    }

    void downloadsTheFileAndOpensIt_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("announced");
        // Three exact chunks, under a kilobyte, and 25000 bytes that do not divide into whole
        // chunks cover the full-chunk and remainder cases.
        const QByteArray three = Payload(3 * 10240);
        const QByteArray small = Payload(700);
        const QByteArray odd = Payload(25000);
        QTest::newRow("three whole chunks") << kFilePath << HttpResponse("200 OK", three)
                                            << qint64(three.size()) << qint64(three.size());
        QTest::newRow("under a kilobyte") << kFilePath << HttpResponse("200 OK", small)
                                          << qint64(small.size()) << qint64(small.size());
        QTest::newRow("empty") << kFilePath << HttpResponse("200 OK", {}) << qint64(0) << qint64(0);
        // HTTP/1.0 without a length ends the body at connection close, so 0 is announced.
        QTest::newRow("no length, closed")
            << kFilePath << QByteArray("HTTP/1.0 200 OK\r\n\r\n" + odd) << qint64(odd.size())
            << qint64(0);
        QTest::newRow("chunked") << kFilePath << ChunkedResponse(odd) << qint64(odd.size())
                                 << qint64(0);
        // The old path is answered with a 302 to kFilePath, set up below, so the file must be
        // fetched through the redirect.
        QTest::newRow("redirected")
            << QStringLiteral("/old/QelUpdate.exe") << HttpResponse("200 OK", three)
            << qint64(three.size()) << qint64(three.size());
    }

    void downloadsTheFileAndOpensIt()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, response);
        QFETCH(qint64, size);
        QFETCH(qint64, announced);
        m_server->Route(kFilePath, response);
        m_server->Route(QStringLiteral("/old/QelUpdate.exe"),
                        "HTTP/1.1 302 Found\r\nLocation: /p/QelUpdate.exe\r\n"
                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
        Start(m_server->Url(path));
        QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), 1, 30000);

        QCOMPARE(m_opened[0].url, QUrl::fromLocalFile(Saved()));
        QCOMPARE(QByteArray::fromStdString(test::ReadFile(Saved().toStdString())), Payload(size));
        // No file with the temporary ".part" name remains after a successful save.
        QVERIFY(!QFile::exists(Saved() + ".part"));
        QCOMPARE(Reported(), ExpectedEvents(announced, size));
        QCOMPARE(m_opened[0].status, Progress(announced, size));
        // The bar counts whole kilobytes. The three-chunk body of 30720 bytes gives maximum and
        // value 30. The 700-byte body gives 0 and 0. Chunked 25000 bytes gives maximum 0 with
        // value 24.
        QCOMPARE(m_opened[0].progressMaximum, int(announced / 1024));
        QCOMPARE(m_opened[0].progressValue, int(size / 1024));
        // The status line grew; the window kept its place.
        QVERIFY(m_opened[0].inCorner);
        // Done: the window goes by itself, without asking.
        QTRY_VERIFY(m_dlg.isNull());
        QVERIFY(m_messages.isEmpty());
        QVERIFY(!CUpgradeDlg::IsRunning());
    }

    void failuresSayWhatFailedAndLeaveNoFile_data()
    {
        // "@" is replaced below by the server's root URL, since the port is known only once the
        // server runs.
        QTest::addColumn<QString>("url"); // "@" stands for the server
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<bool>("hold");
        QTest::addColumn<QString>("directory"); // below the test's own
        QTest::addColumn<QString>("status");
        const QString file = "@" + kFilePath;
        QTest::newRow("not found") << file << HttpResponse("404 Not Found", "not here") << false
                                   << QString() << kFailedText;
        // 15000 bytes arrive against an announced 30000 before the connection closes.
        QTest::newRow("cut before the announced length")
            << file << HttpResponse("200 OK", Payload(15000), 30000) << false << QString()
            << kFailedText;
        QTest::newRow("chunks cut")
            << file << ChunkedResponse(Payload(15000), false) << false << QString() << kFailedText;
        // Hold sends 12000 of an announced 50000 bytes and keeps the connection open. With the
        // stall time set to one second below, the download must give up on its own.
        QTest::newRow("stalled") << file << HttpResponse("200 OK", Payload(12000), 50000) << true
                                 << QString() << kFailedText;
        // Port 1 on loopback has no listener, so the connection itself fails.
        QTest::newRow("nobody listening") << "http://127.0.0.1:1/QelUpdate.exe" << QByteArray()
                                          << false << QString() << kFailedText;
        // An address ending in "/" gives no file name, so saving fails before any request is sent,
        // which the check below confirms.
        QTest::newRow("address names a folder")
            << "@/p/" << QByteArray() << false << QString() << kSaveFailedText;
        // The program directory is set to a subdirectory that does not exist, so the body cannot
        // be saved.
        QTest::newRow("directory missing") << file << HttpResponse("200 OK", Payload(15000))
                                           << false << "missing" << kSaveFailedText;
    }

    void failuresSayWhatFailedAndLeaveNoFile()
    {
        QFETCH(QString, url);
        QFETCH(QByteArray, response);
        QFETCH(bool, hold);
        QFETCH(QString, directory);
        QFETCH(QString, status);
        if (hold)
            m_server->Hold(kFilePath, response);
        else if (!response.isEmpty())
            m_server->Route(kFilePath, response);
        const QString saveDir = directory.isEmpty() ? Dir() : Dir() + "/" + directory;
        CUpgradeDlg::SetProgramDirectory(saveDir);
        CUpgradeDlg::SetStallSeconds(1);
        url.replace("@", m_server->Url({}));

        Start(url);
        QTRY_COMPARE_WITH_TIMEOUT(Status(), status, 30000);
        QVERIFY(m_dlg->isVisible());
        QVERIFY(m_dlg->CloseTimer().isActive());
        QVERIFY(m_dlg->CloseTimer().isSingleShot());
        QCOMPARE(m_dlg->CloseTimer().interval(), 60000);
        QVERIFY(m_opened.isEmpty());
        QCOMPARE(Reported(UpdateDownload::DOWNLOAD_DONE), 0);
        // Neither the test directory nor the save directory may hold any file afterwards, not even
        // a partial one.
        QVERIFY(QDir(Dir()).entryList(QDir::Files).isEmpty());
        QVERIFY(QDir(saveDir).entryList(QDir::Files).isEmpty());
        if (url.endsWith("/p/"))
            QVERIFY(m_server->Requests().isEmpty());

        // The minute is up: the window goes without asking.
        m_dlg->OnCloseTimer();
        QTRY_VERIFY(m_dlg.isNull());
        QVERIFY(m_messages.isEmpty());
        QVERIFY(m_opened.isEmpty());
    }

    // Each name is written into the program directory before the download. Offering an address
    // that ends in it must be refused before anything is fetched, including the temporary-suffix
    // and dot-prefixed variants.
    void theClientsOwnFilesAreNotOverwritten_data()
    {
        QTest::addColumn<QString>("url"); // "@" stands for the server's "/p/"
        QTest::addColumn<QString>("name");
        const QStringList own = {"qelclient.dat",
                                 "qelclient.log",
                                 "qelclient.log.1",
                                 "qelclient.log.9",
                                 "qelclient",
                                 "qelclient-headless",
                                 "qelwire",
                                 "qeltestserver",
                                 "login.bmp",
                                 "qelclient.dat.part",
                                 "qelclient.dat.a1B2c3",
                                 "login.bmp.Z9y8X7",
                                 ".qelclient.dat"};
        for (const QString& name : own)
            QTest::newRow(qPrintable(name)) << "@" + name << name;
    }

    void theClientsOwnFilesAreNotOverwritten()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        const std::string mine = Saved(name).toStdString();
        // The content "mine" and mode 0600 let the test show the file was neither rewritten nor
        // had its permissions changed.
        test::WriteFile(mine, "mine");
        QCOMPARE(chmod(mine.c_str(), 0600), 0);
        m_server->Route("/p/" + name, HttpResponse("200 OK", Payload(5000)));
        url.replace("@", m_server->Url(QStringLiteral("/p/")));

        Start(url);
        QTRY_VERIFY_WITH_TIMEOUT(Ended(), 30000);
        // The only event is SAVE_FAILED. No DOWNLOAD_STARTED comes first, so the refusal happens
        // before the download begins.
        QCOMPARE(Reported(), (Events{{UpdateDownload::SAVE_FAILED, 0}}));
        QCOMPARE(Status(), kSaveFailedText);
        QVERIFY(m_server->Requests().isEmpty());
        QVERIFY(m_opened.isEmpty());
        QCOMPARE(test::ReadFile(mine), std::string("mine"));
        struct stat status
        {
        };
        QCOMPARE(stat(mine.c_str(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0600));
        // Hidden entries are listed too, so a leftover dot-named temporary file would show up
        // beside the original.
        QCOMPARE(QDir(Dir()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
    }

    void bodiesOverTheLimitFailAndLeaveNothing_data()
    {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<bool>("started"); // whether the file was begun before the end
        // The body is kLimit + 1 = 25001 bytes. An announced length over the limit is refused
        // before anything is written. Without a length, or when chunked, the download starts and
        // fails only once the count passes the limit.
        const QByteArray body = Payload(kLimit + 1);
        QTest::newRow("announced") << HttpResponse("200 OK", body) << false;
        QTest::newRow("no length") << QByteArray("HTTP/1.0 200 OK\r\n\r\n" + body) << true;
        QTest::newRow("chunked") << ChunkedResponse(body) << true;
    }

    void bodiesOverTheLimitFailAndLeaveNothing()
    {
        QFETCH(QByteArray, response);
        QFETCH(bool, started);
        CUpgradeDlg::SetMaxBytes(kLimit);
        m_server->Route(kFilePath, response);

        Start(m_server->Url(kFilePath));
        QTRY_VERIFY_WITH_TIMEOUT(Ended(), 30000);
        QCOMPARE(Reported(UpdateDownload::DOWNLOAD_DONE), 0);
        QCOMPARE(Reported(UpdateDownload::DOWNLOAD_STARTED), int(started));
        QCOMPARE(Status(), kFailedText);
        QVERIFY(m_opened.isEmpty());
        // Nothing is left behind, hidden files included, even in the rows where writing had begun.
        QCOMPARE(QDir(Dir()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    void stoppingEndsTheDownloadAndTheWindow_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("stop button") << "button";
        QTest::newRow("escape") << "escape";
        QTest::newRow("close box") << "close";
    }

    void stoppingEndsTheDownloadAndTheWindow()
    {
        QFETCH(QString, how);
        // Two chunks and a bit arrive, then nothing more.
        const QByteArray body = Payload(2 * 10240 + 100);
        // The body is sent against an announced 100000 bytes, and the connection then stays open.
        // The wait ends after two progress events, when two whole chunks have been written.
        m_server->Hold(kFilePath, HttpResponse("200 OK", body, 100000));
        Start(m_server->Url(kFilePath));
        QTRY_COMPARE_WITH_TIMEOUT(Reported(UpdateDownload::DOWNLOAD_PROGRESS), 2, 30000);

        // Each of the three ways to stop asks the confirmation once. With the answer the message
        // capture gives, the window closes and the download ends.
        if (how == "button")
            QTest::mouseClick(test::Find<QPushButton>(m_dlg, "2"), Qt::LeftButton);
        else if (how == "escape")
            QTest::keyClick(m_dlg, Qt::Key_Escape);
        else
            m_dlg->close();
        QCOMPARE(m_messages, QStringList{kConfirmText});
        QTRY_VERIFY(m_dlg.isNull());
        QVERIFY(!CUpgradeDlg::IsRunning());
        QVERIFY(m_opened.isEmpty());
        // Stopping does not produce the final file. The two written chunks stay in the ".part"
        // file, without the trailing 100 bytes.
        QVERIFY(!QFile::exists(Saved()));
        // What had been written stays under the temporary name.
        QCOMPARE(QByteArray::fromStdString(test::ReadFile((Saved() + ".part").toStdString())),
                 body.left(2 * 10240));
    }

    void cancellingTheQuestionKeepsDownloading()
    {
        const QByteArray body = Payload(3 * 10240 + 10);
        // The first 20480 bytes go out with the full length announced. The remaining 10 are held
        // until Release.
        m_server->Hold(kFilePath, HttpResponse("200 OK", body.left(2 * 10240), body.size()),
                       body.mid(2 * 10240));
        Start(m_server->Url(kFilePath));
        QTRY_COMPARE_WITH_TIMEOUT(Reported(UpdateDownload::DOWNLOAD_PROGRESS), 2, 30000);

        QStringList asked;
        // The hook answers Cancel both to the button click and to Escape and records each
        // question, so both attempts ask and neither stops the download.
        MessageBox::SetHook([&asked](const QString& caption, const QString& text) {
            asked << caption + "|" + text;
            return QMessageBox::Cancel;
        });
        QTest::mouseClick(test::Find<QPushButton>(m_dlg, "2"), Qt::LeftButton);
        QTest::keyClick(m_dlg, Qt::Key_Escape);
        m_capture.emplace(m_messages);
        QCOMPARE(asked, QStringList({kConfirmText, kConfirmText}));
        QVERIFY(m_dlg->isVisible());
        QVERIFY(CUpgradeDlg::IsRunning());

        m_server->Release();
        QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), 1, 30000);
        QCOMPARE(QByteArray::fromStdString(test::ReadFile(Saved().toStdString())), body);
        // After Release the status line shows the full length as both the total and the downloaded
        // count.
        QCOMPARE(m_opened[0].status, Progress(body.size(), body.size()));
        QTRY_VERIFY(m_dlg.isNull());
    }

    void aSecondForcedOfferWhileOneRunsIsDropped()
    {
        const QByteArray body = Payload(10240 + 1);
        m_server->Hold(kFilePath, HttpResponse("200 OK", body.left(10240), body.size()),
                       body.mid(10240));
        // With the flag true, OfferUpdate opens an upgrade window that downloads right away,
        // instead of a notice.
        const UpdateInfo offer{"3.1.0", m_server->Url(kFilePath).toStdString(), true};
        CUpgradeDlg::OfferUpdate(offer);
        QCOMPARE(UpgradeWindows().size(), 1);
        m_dlg = UpgradeWindows().value(0);
        QCOMPARE(test::Find<QLabel>(m_dlg, "1011")->text(), QStringLiteral("3.1.0"));
        // Waiting until the server has seen the request makes sure the download is running before
        // the second offer arrives.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->Requests().size(), 1, 30000);

        // While it runs, a second offer opens no window, and a separately built window's
        // StartDownload returns false.
        CUpgradeDlg::OfferUpdate(offer);
        QCOMPARE(UpgradeWindows().size(), 1);
        CUpgradeDlg other;
        other.SetUpdateInfo(m_server->Url(kFilePath), QStringLiteral("3.1.0"));
        QVERIFY(!other.StartDownload());

        m_server->Release();
        QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), 1, 30000);
        QTRY_VERIFY(m_dlg.isNull());
        // Still one request, so the dropped offer never reached the server.
        QCOMPARE(m_server->Requests().size(), 1);
        QCOMPARE(QByteArray::fromStdString(test::ReadFile(Saved().toStdString())), body);

        // Once that window is gone, the next offer downloads again.
        CUpgradeDlg::OfferUpdate(offer);
        QCOMPARE(UpgradeWindows().size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), 2, 30000);
        QCOMPARE(m_server->Requests().size(), 2);
    }
};

QTEST_MAIN(UpgradeDlgTest)
#include "UpgradeDlgTest.moc"
