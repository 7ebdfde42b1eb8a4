#pragma once

#include "ui/kit/CCommonDlg.h"

#include <QString>

class ClientSettings;
class QButtonGroup;
class QLineEdit;

// The DDNS servers and the port group the client logs in with.
class CServerSettingDlg : public CCommonDlg
{
    Q_OBJECT

public:
    explicit CServerSettingDlg(ClientSettings& settings, QWidget* parent = nullptr);

    int GetTemplateId() const override { return DialogId::ServerSetting; }

    // Port groups 0..2 are built in; the last one holds the user's own ports.
    static constexpr int kCustomGroup = 3;

protected:
    void OnInitDialog();
    void OnPortGroupClicked();
    void OnOK();

private:
    void CreateControls();
    // Controls to members; with validate set a port field that holds no port number is
    // refused with a message and the focus, and the members stay as they were.
    bool ReadControls(bool validate);
    void ShowControls();
    void EnablePortEdits();

    ClientSettings& m_settings;
    QString m_strServer1;
    QString m_strServer2;
    int m_nMainPort = 0;
    int m_nAssPort = 0;
    int m_nPortGroup = kCustomGroup;

    QLineEdit* m_editServer1 = nullptr;
    QLineEdit* m_editServer2 = nullptr;
    QLineEdit* m_editMainPort = nullptr;
    QLineEdit* m_editAssPort = nullptr;
    QButtonGroup* m_portGroups = nullptr;
};
