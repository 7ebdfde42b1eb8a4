// The server settings dialog on the offscreen platform, against a settings file in a
// temporary directory.
#include "config/ClientSettings.h"
#include "tests/support/DialogProbe.h"
#include "tests/support/MessageCapture.h"
#include "tests/support/TestSupport.h"
#include "ui/kit/MessageBox.h"
#include "ui/session/CServerSettingDlg.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>
#include <memory>
#include <optional>

namespace {

// The stored servers are s1.test and s2.test with ports 1000 and 2000. That pair matches no fixed
// group, so the dialog opens on the own group "1017" with editable ports.
const char kStored[] = "\nSERVER1=s1.test\nSERVER2=s2.test\nMAIN_PORT=1000\nASS_PORT=2000\n";

} // namespace

class ServerSettingDlgTest : public QObject
{
    Q_OBJECT

private:
    // cleanup() destroys these in reverse order. The dialog goes before the settings it was given,
    // and the directory goes last, after everything that uses its file.
    std::unique_ptr<test::TempDir> m_dir;
    std::unique_ptr<ClientSettings> m_settings;
    std::unique_ptr<CServerSettingDlg> m_dlg;
    QStringList m_messages;
    std::optional<MessageCapture> m_capture;

    // Every test uses the same file name inside its own temporary directory.
    std::string SettingsFile() const { return m_dir->File("qelclient.dat"); }

    // Stores the text as the settings file, loads it and opens the dialog on it.
    void Open(const std::string& stored)
    {
        // The file is written and loaded before the dialog is built, so the dialog shows what was
        // loaded. The dialog is shown so that visibility and focus can be checked.
        test::WriteFile(SettingsFile(), stored);
        QVERIFY(m_settings->Load());
        m_dlg = std::make_unique<CServerSettingDlg>(*m_settings);
        m_dlg->show();
    }

    template <typename Control> Control* Find(const char* id)
    {
        return test::Find<Control>(m_dlg.get(), id);
    }
    QLineEdit* Edit(const char* id) { return Find<QLineEdit>(id); }
    // Clicks go through test::Click, for any button: push buttons and radio buttons alike.
    void Click(const char* id) { test::Click(Find<QAbstractButton>(id)); }

    // The radio button that is checked, by id.
    QString CheckedGroup()
    {
        // The ids of all checked buttons are joined. One checked button yields its id, none yields
        // an empty string, and two would yield a combined string that matches no expected group.
        QString checked;
        for (const char* id : {"1014", "1015", "1016", "1017"})
            if (Find<QRadioButton>(id)->isChecked())
                checked += QString::fromLatin1(id);
        return checked;
    }

    // Types the four fields after picking the group's radio button.
    void Enter(const QString& group, const QString& server1, const QString& server2,
               const QString& mainPort, const QString& assPort)
    {
        // The group is clicked first because clicking a fixed group replaces the port fields.
        // Ports are typed only when the fields are enabled, so for groups "1014" to "1016" the
        // given ports are ignored.
        Click(group.toLatin1().constData());
        Edit("1012")->setText(server1);
        Edit("1013")->setText(server2);
        if (Edit("1018")->isEnabled()) {
            Edit("1018")->setText(mainPort);
            Edit("1019")->setText(assPort);
        }
    }

private Q_SLOTS:
    // No dialog is opened here. Each test loads its own file contents with Open, or builds the
    // dialog itself.
    void init()
    {
        m_dir = std::make_unique<test::TempDir>();
        m_settings = std::make_unique<ClientSettings>(SettingsFile());
        m_capture.emplace(m_messages);
    }

    void cleanup()
    {
        m_capture.reset();
        m_dlg.reset();
        m_settings.reset();
        m_dir.reset();
    }

    void showsTheStoredSettings()
    {
        Open(kStored);
        QCOMPARE(m_dlg->windowTitle(), QStringLiteral("服务器设置"));
        QCOMPARE(m_dlg->GetTemplateId(), DialogId::ServerSetting);
        QCOMPARE(Edit("1012")->text(), QStringLiteral("s1.test"));
        QCOMPARE(Edit("1013")->text(), QStringLiteral("s2.test"));
        // Each server field accepts at most 128 characters.
        QCOMPARE(Edit("1012")->maxLength(), 128);
        QCOMPARE(Edit("1013")->maxLength(), 128);
        QVERIFY(Find<QPushButton>("1")->isDefault());
        QCOMPARE(Find<QPushButton>("1")->text(), QStringLiteral("确定"));
        QCOMPARE(Find<QPushButton>("2")->text(), QStringLiteral("取消"));
    }

    // Group 1 is 9994/9993, group 2 is 7/13 and group 3 is 9992/9991. A file without ports falls
    // back to group 1. Ports mixed from two groups, swapped, or matching no group at all select
    // the own group "1017", whose fields are editable.
    void detectsThePortGroup_data()
    {
        QTest::addColumn<QString>("ports");
        QTest::addColumn<QString>("group");
        QTest::addColumn<bool>("editable");
        QTest::addColumn<QString>("mainPort");
        QTest::addColumn<QString>("assPort");
        QTest::newRow("group 1") << "MAIN_PORT=9994\nASS_PORT=9993\n"
                                 << "1014" << false << "9994"
                                 << "9993";
        QTest::newRow("group 2") << "MAIN_PORT=7\nASS_PORT=13\n"
                                 << "1015" << false << "7"
                                 << "13";
        QTest::newRow("group 3") << "MAIN_PORT=9992\nASS_PORT=9991\n"
                                 << "1016" << false << "9992"
                                 << "9991";
        QTest::newRow("nothing stored: group 1") << ""
                                                 << "1014" << false << "9994"
                                                 << "9993";
        QTest::newRow("ports of two groups") << "MAIN_PORT=9994\nASS_PORT=13\n"
                                             << "1017" << true << "9994"
                                             << "13";
        QTest::newRow("swapped") << "MAIN_PORT=13\nASS_PORT=7\n"
                                 << "1017" << true << "13"
                                 << "7";
        QTest::newRow("own ports") << "MAIN_PORT=1000\nASS_PORT=2000\n"
                                   << "1017" << true << "1000"
                                   << "2000";
    }
    void detectsThePortGroup()
    {
        QFETCH(QString, ports);
        QFETCH(QString, group);
        QFETCH(bool, editable);
        QFETCH(QString, mainPort);
        QFETCH(QString, assPort);
        // The servers are fixed, and each row supplies only the port lines that follow them.
        Open("\nSERVER1=a\nSERVER2=b\n" + ports.toStdString());
        QCOMPARE(CheckedGroup(), group);
        QCOMPARE(Edit("1018")->isEnabled(), editable);
        QCOMPARE(Edit("1019")->isEnabled(), editable);
        QCOMPARE(Edit("1018")->text(), mainPort);
        QCOMPARE(Edit("1019")->text(), assPort);
    }

    void groupClickPutsItsPorts_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("mainPort");
        QTest::addColumn<QString>("assPort");
        QTest::newRow("group 1") << "1014"
                                 << "9994"
                                 << "9993";
        QTest::newRow("group 2") << "1015"
                                 << "7"
                                 << "13";
        QTest::newRow("group 3") << "1016"
                                 << "9992"
                                 << "9991";
    }
    void groupClickPutsItsPorts()
    {
        QFETCH(QString, group);
        QFETCH(QString, mainPort);
        QFETCH(QString, assPort);
        Open(kStored);
        // A fixed group shows its own ports and disables both port fields.
        Click(group.toLatin1().constData());
        QCOMPARE(CheckedGroup(), group);
        QCOMPARE(Edit("1018")->text(), mainPort);
        QCOMPARE(Edit("1019")->text(), assPort);
        QVERIFY(!Edit("1018")->isEnabled());
        QVERIFY(!Edit("1019")->isEnabled());

        // Back to the own group: editable, starting from the group's ports.
        Click("1017");
        QCOMPARE(CheckedGroup(), QStringLiteral("1017"));
        QVERIFY(Edit("1018")->isEnabled());
        QVERIFY(Edit("1019")->isEnabled());
        QCOMPARE(Edit("1018")->text(), mainPort);
        QCOMPARE(Edit("1019")->text(), assPort);
        // Switching groups never shows a message.
        QVERIFY(m_messages.isEmpty());
    }

    void refusesAndKeepsTheEntry_data()
    {
        QTest::addColumn<QString>("server1");
        QTest::addColumn<QString>("server2");
        QTest::addColumn<QString>("mainPort");
        QTest::addColumn<QString>("assPort");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("focus");
        // Both port fields share this range message.
        const QString range = QStringLiteral("提示|请输入一个 1 到 65535 之间的整数。");
        QTest::newRow("empty server 1") << ""
                                        << "b.test"
                                        << "1000"
                                        << "2000"
                                        << "提示|服务器1不能为空"
                                        << "";
        QTest::newRow("empty server 2") << "a.test"
                                        << ""
                                        << "1000"
                                        << "2000"
                                        << "提示|服务器2不能为空"
                                        << "";
        QTest::newRow("both empty: server 1 first") << ""
                                                    << ""
                                                    << "1000"
                                                    << "2000"
                                                    << "提示|服务器1不能为空"
                                                    << "";
        // An own group whose ports equal a fixed group is refused, whether that group is 3
        // (9992/9991) or 2 (7/13).
        QTest::newRow("own group equal to group 3") << "a.test"
                                                    << "b.test"
                                                    << "9992"
                                                    << "9991"
                                                    << "提示|自定义的端口组与默认的端口组不能相同"
                                                    << "";
        QTest::newRow("own group equal to group 2") << "a.test"
                                                    << "b.test"
                                                    << "7"
                                                    << "13"
                                                    << "提示|自定义的端口组与默认的端口组不能相同"
                                                    << "";
        QTest::newRow("main port 0") << "a.test"
                                     << "b.test"
                                     << "0"
                                     << "2000" << range << "1018";
        QTest::newRow("main port 70000") << "a.test"
                                         << "b.test"
                                         << "70000"
                                         << "2000" << range << "1018";
        QTest::newRow("main port abc") << "a.test"
                                       << "b.test"
                                       << "abc"
                                       << "2000" << range << "1018";
        QTest::newRow("main port empty") << "a.test"
                                         << "b.test"
                                         << ""
                                         << "2000" << range << "1018";
        QTest::newRow("assistant port -1") << "a.test"
                                           << "b.test"
                                           << "1000"
                                           << "-1" << range << "1019";
        QTest::newRow("assistant port 65536") << "a.test"
                                              << "b.test"
                                              << "1000"
                                              << "65536" << range << "1019";
        QTest::newRow("assistant port 12.5") << "a.test"
                                             << "b.test"
                                             << "1000"
                                             << "12.5" << range << "1019";
        // Both servers are empty and the main port is invalid, yet the range message is the one
        // shown. The ports are checked before the servers, and "both empty" shows server 1 is
        // checked before server 2.
        QTest::newRow("ports before servers") << ""
                                              << ""
                                              << "abc"
                                              << "2000" << range << "1018";
    }
    // On a refusal the dialog stays open with result Rejected and all four entries unchanged.
    // Focus goes to the offending port field, and neither the file nor the loaded settings change.
    void refusesAndKeepsTheEntry()
    {
        QFETCH(QString, server1);
        QFETCH(QString, server2);
        QFETCH(QString, mainPort);
        QFETCH(QString, assPort);
        QFETCH(QString, message);
        QFETCH(QString, focus);
        Open(kStored);
        Enter("1017", server1, server2, mainPort, assPort);
        Click("1");

        // Exactly one message is shown, the first failing check; the other checks are never
        // reached.
        QCOMPARE(m_messages, QStringList{message});
        QVERIFY(m_dlg->isVisible());
        QCOMPARE(m_dlg->result(), int(QDialog::Rejected));
        QCOMPARE(Edit("1012")->text(), server1);
        QCOMPARE(Edit("1013")->text(), server2);
        QCOMPARE(Edit("1018")->text(), mainPort);
        QCOMPARE(Edit("1019")->text(), assPort);
        if (!focus.isEmpty())
            QCOMPARE(m_dlg->focusWidget(), Edit(focus.toLatin1().constData()));
        // The file's bytes are still exactly kStored, and the in-memory settings below still hold
        // the loaded values.
        QCOMPARE(test::ReadFile(SettingsFile()), std::string(kStored));
        QCOMPARE(m_settings->GetServer1(), std::string("s1.test"));
        QCOMPARE(m_settings->GetMainPort(), 1000);
    }

    // An own pair taken from two different groups (9992/9993) is accepted because it equals no
    // group. Blanks around a port are accepted, and 65535 is the highest allowed port. Fixed
    // groups store their own ports whatever was typed.
    void storesAndCloses_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("mainPort");
        QTest::addColumn<QString>("assPort");
        QTest::addColumn<int>("storedMain");
        QTest::addColumn<int>("storedAss");
        QTest::newRow("own ports from two groups") << "1017"
                                                   << "9992"
                                                   << "9993" << 9992 << 9993;
        QTest::newRow("own ports, blanks around") << "1017"
                                                  << " 8000 "
                                                  << "65535" << 8000 << 65535;
        QTest::newRow("group 1") << "1014"
                                 << ""
                                 << "" << 9994 << 9993;
        QTest::newRow("group 2") << "1015"
                                 << ""
                                 << "" << 7 << 13;
        QTest::newRow("group 3") << "1016"
                                 << ""
                                 << "" << 9992 << 9991;
    }
    void storesAndCloses()
    {
        QFETCH(QString, group);
        QFETCH(QString, mainPort);
        QFETCH(QString, assPort);
        QFETCH(int, storedMain);
        QFETCH(int, storedAss);
        Open(kStored);
        // The second server name is not ASCII, which checks that it survives the round trip
        // through the file.
        Enter(group, QStringLiteral("ddns.one.test"), QStringLiteral("服务器.test"), mainPort,
              assPort);
        QSignalSpy accepted(m_dlg.get(), &QDialog::accepted);
        Click("1");

        QVERIFY(m_messages.isEmpty());
        QCOMPARE(accepted.count(), 1);
        QVERIFY(!m_dlg->isVisible());
        // A separate ClientSettings reads the file again, so the checks see what reached the disk
        // rather than the dialog's copy in memory.
        ClientSettings reread(SettingsFile());
        QVERIFY(reread.Load());
        QCOMPARE(reread.GetServer1(), std::string("ddns.one.test"));
        QCOMPARE(QString::fromStdString(reread.GetServer2()), QStringLiteral("服务器.test"));
        QCOMPARE(reread.GetMainPort(), storedMain);
        QCOMPARE(reread.GetAssPort(), storedAss);
    }

    void cancelStoresNothing()
    {
        Open(kStored);
        // Group 2 disables the port fields, so the empty ports are never typed. Cancelling must
        // still store neither the servers nor the group.
        Enter("1015", QStringLiteral("x.test"), QStringLiteral("y.test"), {}, {});
        Click("2");
        QVERIFY(!m_dlg->isVisible());
        QCOMPARE(m_dlg->result(), int(QDialog::Rejected));
        QCOMPARE(test::ReadFile(SettingsFile()), std::string(kStored));
        QCOMPARE(m_settings->GetServer1(), std::string("s1.test"));
        QCOMPARE(m_settings->GetMainPort(), 1000);
    }

    // The settings were never loaded and no file was written first.
    void refusalWritesNoFile()
    {
        // Nothing stored on disk at all: a refused entry must not create the file.
        m_dlg = std::make_unique<CServerSettingDlg>(*m_settings);
        // After the refused entry, exactly one message has been shown and the settings file still
        // does not exist.
        m_dlg->show();
        Enter("1017", QStringLiteral("a.test"), QStringLiteral("b.test"), "70000", "2000");
        Click("1");
        QCOMPARE(m_messages.size(), 1);
        QVERIFY(!test::FileExists(SettingsFile()));
    }
};

QTEST_MAIN(ServerSettingDlgTest)
#include "ServerSettingDlgTest.moc"
