// The UPnP settings dialog on the offscreen platform, against a settings file in a
// temporary directory.
#include "config/ClientSettings.h"
#include "tests/support/DialogProbe.h"
#include "tests/support/MessageCapture.h"
#include "tests/support/TestSupport.h"
#include "ui/kit/MessageBox.h"
#include "ui/upnp/CUpnpSettingDlg.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <memory>
#include <optional>

namespace {

// Each text begins with a newline, and tests compare the file against it byte for byte. kEnabled
// sets only the enable key, while kMapped sets all four UPnP keys.
const char kEnabled[] = "\nENABLE_UPNP=1\n";
const char kMapped[] = "\nENABLE_UPNP=1\nUPNP_LOCAL_ADDR=10.0.0.2\nUPNP_LOCAL_PORT=8080\n"
                       "UPNP_EXTERN_PORT=9090\n";

} // namespace

class UpnpSettingDlgTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<test::TempDir> m_dir;
    std::unique_ptr<ClientSettings> m_settings;
    // Owned here and reset in cleanup before m_settings, because the dialog is built on that
    // store.
    std::unique_ptr<CUpnpSettingDlg> m_dlg;
    QStringList m_messages;
    std::optional<MessageCapture> m_capture;

    // The settings file inside this test's temporary directory. Open writes it, and Reread reads
    // it back.
    std::string SettingsFile() const { return m_dir->File("qelclient.dat"); }

    // Stores the text as the settings file (none when empty), loads it and opens the dialog.
    void Open(const std::string& stored)
    {
        // An empty text writes no file, so Load must still succeed when the settings file is
        // missing.
        if (!stored.empty())
            test::WriteFile(SettingsFile(), stored);
        QVERIFY(m_settings->Load());
        // The dialog is given the test's own store, so the in-memory values can be checked after a
        // refusal or a cancel.
        m_dlg = std::make_unique<CUpnpSettingDlg>(*m_settings);
        m_dlg->show();
    }

    // A fresh store read from the file, as the next start of the client sees it.
    std::unique_ptr<ClientSettings> Reread()
    {
        // A new store read from the file gives what a save actually wrote, apart from whatever
        // m_settings holds in memory.
        auto settings = std::make_unique<ClientSettings>(SettingsFile());
        settings->Load();
        return settings;
    }

    template <typename Control> Control* Find(const char* id)
    {
        return test::Find<Control>(m_dlg.get(), id);
    }
    QLineEdit* Edit(const char* id) { return Find<QLineEdit>(id); }
    QCheckBox* Box(const char* id) { return Find<QCheckBox>(id); }
    // Clicks through test::Click, so the dialog's click handlers run, unlike setChecked.
    void Click(const char* id) { test::Click(Find<QAbstractButton>(id)); }

    // What the controls show, in the order: enable, address, automatic address, source
    // port, target port, automatic target port.
    QStringList Shown()
    {
        // Boxes appear as "[x]" or "[ ]", so a whole dialog state compares as one string list.
        const auto check = [](QCheckBox* box) { return box->isChecked() ? "[x]" : "[ ]"; };
        return {check(Box("1026")),   Edit("1019")->text(), check(Box("1030")),
                Edit("1027")->text(), Edit("1028")->text(), check(Box("1029"))};
    }

    // Which controls take input, as 0/1 in the order: address, automatic address,
    // source port, target port, automatic target port.
    QString Enabled()
    {
        QString mask;
        // For example, "01111" means only the address field is locked.
        for (QWidget* control : std::initializer_list<QWidget*>{
                 Edit("1019"), Box("1030"), Edit("1027"), Edit("1028"), Box("1029")})
            mask += control->isEnabled() ? '1' : '0';
        return mask;
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<test::TempDir>();
        // A fresh store per test, pointed at a file that does not exist until Open writes it.
        m_settings = std::make_unique<ClientSettings>(SettingsFile());
        m_capture.emplace(m_messages);
    }

    void cleanup()
    {
        m_capture.reset();
        // The dialog is destroyed before the store it was built on, and the store before its
        // directory.
        m_dlg.reset();
        m_settings.reset();
        m_dir.reset();
    }

    void captionAndButtons()
    {
        Open({});
        QCOMPARE(m_dlg->windowTitle(), QStringLiteral("UPNP设置"));
        QCOMPARE(m_dlg->GetTemplateId(), DialogId::UpnpSetting);
        QCOMPARE(Box("1026")->text(), QStringLiteral("启用UPNP映射端口"));
        QCOMPARE(Box("1030")->text(), QStringLiteral("本机地址"));
        QCOMPARE(Box("1029")->text(), QStringLiteral("自动选择"));
        // Button "1" is the default, so Enter would run the same checks as the click.
        QVERIFY(Find<QPushButton>("1")->isDefault());
        QCOMPARE(Find<QPushButton>("1")->text(), QStringLiteral("确定"));
        QCOMPARE(Find<QPushButton>("2")->text(), QStringLiteral("取消"));
    }

    void showsTheStoredSettings_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("enabled");
        // Nothing stored gives UPnP off, automatic address checked, ports shown as 0, and every
        // control locked.
        QTest::newRow("nothing stored")
            << "" << QStringList{"[ ]", "", "[x]", "0", "0", "[ ]"} << "00000";
        // When enabled without stored ports, both ports show 80 and only the address field is
        // locked.
        QTest::newRow("enabled, no other key")
            << kEnabled << QStringList{"[x]", "", "[x]", "80", "80", "[ ]"} << "01111";
        QTest::newRow("enabled, all keys")
            << kMapped << QStringList{"[x]", "10.0.0.2", "[ ]", "8080", "9090", "[ ]"} << "11111";
        QTest::newRow("enabled, automatic target port")
            << "\nENABLE_UPNP=1\nUPNP_LOCAL_PORT=8080\nUPNP_EXTERN_PORT=0\n"
            << QStringList{"[x]", "", "[x]", "8080", "0", "[x]"} << "01101";
        // With UPnP off, the stored address and ports are not shown, though
        // disabledSaveKeepsTheOtherKeys shows they stay in the file.
        QTest::newRow("disabled hides the stored keys")
            << "\nENABLE_UPNP=0\nUPNP_LOCAL_ADDR=10.0.0.2\nUPNP_LOCAL_PORT=8080\n"
               "UPNP_EXTERN_PORT=9090\n"
            << QStringList{"[ ]", "", "[x]", "0", "0", "[ ]"} << "00000";
        // A stored -1 shows as 0 and not as a large unsigned value. The missing target port still
        // shows 80.
        QTest::newRow("negative stored port does not wrap")
            << "\nENABLE_UPNP=1\nUPNP_LOCAL_PORT=-1\n"
            << QStringList{"[x]", "", "[x]", "0", "80", "[ ]"} << "01111";
    }
    void showsTheStoredSettings()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, shown);
        QFETCH(QString, enabled);
        Open(stored.toStdString());
        QCOMPARE(Shown(), shown);
        QCOMPARE(Enabled(), enabled);
    }

    void enableClickRules()
    {
        Open({});
        // Turning UPnP on from nothing keeps the automatic address checked and unlocks everything
        // except the address field.
        Click("1026"); // on: the automatic address from set-up holds
        QCOMPARE(Shown(), (QStringList{"[x]", "", "[x]", "0", "0", "[ ]"}));
        QCOMPARE(Enabled(), QStringLiteral("01111"));

        Edit("1027")->setText("8080");
        Click("1030"); // address by hand
        Edit("1019")->setText("10.0.0.7");
        Click("1029"); // automatic target port
        QCOMPARE(Shown(), (QStringList{"[x]", "10.0.0.7", "[ ]", "8080", "0", "[x]"}));
        // "11101": the address field opens because automatic address is off, and the target port
        // field locks at 0 because automatic target port is on.
        QCOMPARE(Enabled(), QStringLiteral("11101"));

        // Turning UPnP off clears the address, resets both ports to 0, unchecks both automatic
        // boxes and locks all five controls.
        Click("1026"); // off: everything cleared and locked
        QCOMPARE(Shown(), (QStringList{"[ ]", "", "[ ]", "0", "0", "[ ]"}));
        QCOMPARE(Enabled(), QStringLiteral("00000"));

        Click("1026"); // on again: both automatic boxes were cleared
        QCOMPARE(Shown(), (QStringList{"[x]", "", "[ ]", "0", "0", "[ ]"}));
        QCOMPARE(Enabled(), QStringLiteral("11111"));
        QVERIFY(m_messages.isEmpty());
    }

    void automaticBoxClicks()
    {
        Open(kMapped);
        // Checking automatic target port sets its field to 0 and locks it. Unchecking it leaves
        // the 0 but unlocks the field.
        Click("1029");
        QCOMPARE(Shown(), (QStringList{"[x]", "10.0.0.2", "[ ]", "8080", "0", "[x]"}));
        QCOMPARE(Enabled(), QStringLiteral("11101"));
        Click("1029");
        QCOMPARE(Shown(), (QStringList{"[x]", "10.0.0.2", "[ ]", "8080", "0", "[ ]"}));
        QCOMPARE(Enabled(), QStringLiteral("11111"));

        // Checking automatic address empties the address field and locks it. Unchecking it unlocks
        // the field empty.
        Click("1030");
        QCOMPARE(Shown(), (QStringList{"[x]", "", "[x]", "8080", "0", "[ ]"}));
        QCOMPARE(Enabled(), QStringLiteral("01111"));
        Click("1030");
        QCOMPARE(Shown(), (QStringList{"[x]", "", "[ ]", "8080", "0", "[ ]"}));
        QCOMPARE(Enabled(), QStringLiteral("11111"));
    }

    void refusesAndStaysOpen_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("autoAddress");
        QTest::addColumn<QString>("localPort");
        QTest::addColumn<QString>("externPort");
        QTest::addColumn<bool>("autoExtern");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("focus");
        // Shown when the text is not an integer from 0 to 4294967295. That range is wider than a
        // port's, so 4294967295 passes this check and is then refused as a port.
        const QString number = QStringLiteral("提示|请输入一个 0 到 4294967295 之间的整数。");
        const QString badAddress = QStringLiteral("QelClient|源地址无效!");
        const QString badLocal = QStringLiteral("QelClient|源端口无效!");
        const QString badExtern = QStringLiteral("QelClient|目标端口无效!");
        // Only 1 to 65534 is accepted for either port, so 0, 65535 and larger values are refused
        // by the port checks.
        QTest::newRow("source port 65535") << "" << true << "65535"
                                           << "80" << false << badLocal << "";
        QTest::newRow("source port 0") << "" << true << "0"
                                       << "80" << false << badLocal << "";
        QTest::newRow("source port 70000") << "" << true << "70000"
                                           << "80" << false << badLocal << "";
        QTest::newRow("source port 2^32-1") << "" << true << "4294967295"
                                            << "80" << false << badLocal << "";
        QTest::newRow("target port 65535") << "" << true << "80"
                                           << "65535" << false << badExtern << "";
        QTest::newRow("target port 0") << "" << true << "80"
                                       << "0" << false << badExtern << "";
        QTest::newRow("no address") << "" << false << "80"
                                    << "80" << false << badAddress << "";
        // With both the address and the ports invalid, only the address message appears, so checks
        // run address, then source port, then target port, stopping at the first failure.
        QTest::newRow("address before ports") << "" << false << "0"
                                              << "0" << false << badAddress << "";
        QTest::newRow("source port before target port") << "" << true << "0"
                                                        << "0" << false << badLocal << "";
        // Text outside the integer range gets the generic prompt, and focus moves to the offending
        // field.
        QTest::newRow("source port -1 does not wrap") << "" << true << "-1"
                                                      << "80" << false << number << "1027";
        QTest::newRow("source port 2^32 does not wrap") << "" << true << "4294967296"
                                                        << "80" << false << number << "1027";
        QTest::newRow("source port empty") << "" << true << ""
                                           << "80" << false << number << "1027";
        QTest::newRow("target port abc") << "" << true << "80"
                                         << "abc" << false << number << "1028";
        QTest::newRow("target port -65455 does not wrap") << "" << true << "80"
                                                          << "-65455" << false << number << "1028";
    }
    void refusesAndStaysOpen()
    {
        QFETCH(QString, address);
        QFETCH(bool, autoAddress);
        QFETCH(QString, localPort);
        QFETCH(QString, externPort);
        QFETCH(bool, autoExtern);
        QFETCH(QString, message);
        QFETCH(QString, focus);
        Open(kEnabled);
        // Boxes are set with setChecked, which emits no clicked signal, and the texts are filled
        // in after them, so the typed values stay exactly as given.
        Box("1030")->setChecked(autoAddress);
        Edit("1019")->setText(address);
        Edit("1027")->setText(localPort);
        Box("1029")->setChecked(autoExtern);
        Edit("1028")->setText(externPort);
        Click("1");

        QCOMPARE(m_messages, QStringList{message});
        QVERIFY(m_dlg->isVisible());
        // After a refusal the dialog stays open and unaccepted, the file keeps its bytes, and the
        // in-memory source port keeps its loaded 80.
        QCOMPARE(m_dlg->result(), int(QDialog::Rejected));
        QCOMPARE(Edit("1027")->text(), localPort);
        QCOMPARE(Edit("1028")->text(), externPort);
        if (!focus.isEmpty())
            QCOMPARE(m_dlg->focusWidget(), Edit(focus.toLatin1().constData()));
        QCOMPARE(test::ReadFile(SettingsFile()), std::string(kEnabled));
        QCOMPARE(m_settings->GetUpnpLocalPort(), 80);
    }

    void storesAndCloses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("autoAddress");
        QTest::addColumn<QString>("localPort");
        QTest::addColumn<QString>("externPort");
        QTest::addColumn<bool>("autoExtern");
        QTest::addColumn<QString>("storedAddress");
        QTest::addColumn<int>("storedLocal");
        QTest::addColumn<int>("storedExtern");
        QTest::newRow("highest ports") << "" << true << "65534"
                                       << "65534" << false << "" << 65534 << 65534;
        QTest::newRow("lowest ports") << "" << true << "1"
                                      << "1" << false << "" << 1 << 1;
        QTest::newRow("address by hand") << "192.168.1.9" << false << "8080"
                                         << "80" << false << "192.168.1.9" << 8080 << 80;
        // With automatic target port checked, a typed 70000 is not checked and 0 is stored.
        QTest::newRow("automatic target port ignores a bad one")
            << "" << true << "8080"
            << "70000" << true << "" << 8080 << 0;
        // With automatic address checked, the typed address is ignored and an empty one is stored.
        QTest::newRow("automatic address ignores the typed one")
            << "10.0.0.1" << true << "8080"
            << "80" << false << "" << 8080 << 80;
    }
    void storesAndCloses()
    {
        QFETCH(QString, address);
        QFETCH(bool, autoAddress);
        QFETCH(QString, localPort);
        QFETCH(QString, externPort);
        QFETCH(bool, autoExtern);
        QFETCH(QString, storedAddress);
        QFETCH(int, storedLocal);
        QFETCH(int, storedExtern);
        // Starting from kMapped makes every expected value differ from what was stored, so each
        // write is seen.
        Open(kMapped);
        Box("1030")->setChecked(autoAddress);
        Edit("1019")->setText(address);
        Edit("1027")->setText(localPort);
        Box("1029")->setChecked(autoExtern);
        Edit("1028")->setText(externPort);
        QSignalSpy accepted(m_dlg.get(), &QDialog::accepted);
        Click("1");

        QVERIFY(m_messages.isEmpty());
        QCOMPARE(accepted.count(), 1);
        const auto stored = Reread();
        QVERIFY(stored->GetEnableUpnp());
        QCOMPARE(QString::fromStdString(stored->GetUpnpLocalAddr()), storedAddress);
        QCOMPARE(stored->GetUpnpLocalPort(), storedLocal);
        QCOMPARE(stored->GetUpnpExternPort(), storedExtern);
    }

    void automaticTargetPortSurvivesReopening()
    {
        Open(kMapped);
        Click("1029");
        Click("1");
        QCOMPARE(m_dlg->result(), int(QDialog::Accepted));
        // The automatic target port is written as port 0, and reopening from the file turns that
        // back into a checked box and a locked field.
        QCOMPARE(Reread()->GetUpnpExternPort(), 0);

        m_dlg = std::make_unique<CUpnpSettingDlg>(*Reread());
        m_dlg->show();
        QVERIFY(Box("1029")->isChecked());
        QVERIFY(!Edit("1028")->isEnabled());
        QCOMPARE(Edit("1028")->text(), QStringLiteral("0"));
        QCOMPARE(Edit("1027")->text(), QStringLiteral("8080"));
    }

    // Saving with UPnP turned off writes only the enable key as off. The address and both ports
    // keep their stored values.
    void disabledSaveKeepsTheOtherKeys()
    {
        Open(kMapped);
        Click("1026");
        Click("1");
        QVERIFY(m_messages.isEmpty());
        QCOMPARE(m_dlg->result(), int(QDialog::Accepted));
        const auto stored = Reread();
        QVERIFY(!stored->GetEnableUpnp());
        QCOMPARE(stored->GetUpnpLocalAddr(), std::string("10.0.0.2"));
        QCOMPARE(stored->GetUpnpLocalPort(), 8080);
        QCOMPARE(stored->GetUpnpExternPort(), 9090);
    }

    // Cancel leaves the file byte for byte and the in-memory store still enabled, although the
    // enable box was clicked off.
    void cancelStoresNothing()
    {
        Open(kMapped);
        Click("1026");
        Click("2");
        QCOMPARE(m_dlg->result(), int(QDialog::Rejected));
        QVERIFY(!m_dlg->isVisible());
        QCOMPARE(test::ReadFile(SettingsFile()), std::string(kMapped));
        QVERIFY(m_settings->GetEnableUpnp());
    }

    // A refused save from a missing file creates no settings file.
    void refusalWritesNoFile()
    {
        Open({});
        Click("1026");
        Edit("1027")->setText("65535");
        Click("1");
        QCOMPARE(m_messages, QStringList{"QelClient|源端口无效!"});
        QVERIFY(!test::FileExists(SettingsFile()));
    }
};

QTEST_MAIN(UpnpSettingDlgTest)
#include "UpnpSettingDlgTest.moc"
