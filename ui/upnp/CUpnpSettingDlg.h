#pragma once

#include "ui/kit/CCommonDlg.h"

#include <QString>

class ClientSettings;
class QCheckBox;
class QLineEdit;

// Whether and how the client maps a router port to this machine by UPnP.
class CUpnpSettingDlg : public CCommonDlg
{
    Q_OBJECT

public:
    explicit CUpnpSettingDlg(ClientSettings& settings, QWidget* parent = nullptr);

    int GetTemplateId() const override { return DialogId::UpnpSetting; }

protected:
    void OnInitDialog();
    void OnClickedEnable();
    void OnClickedAutoExternPort();
    void OnClickedAutoLocalAddr();
    void OnOK();

private:
    void CreateControls();
    // Controls to members; with validate set a port field that holds no unsigned number is
    // refused with a message and the focus, and the members stay as they were.
    bool ReadControls(bool validate);
    void ShowControls();
    void EnableControls();

    ClientSettings& m_settings;
    bool m_bEnable = false;
    QString m_strLocalAddr;
    bool m_bAutoLocalAddr = true;
    unsigned m_nLocalPort = 0;
    unsigned m_nExternPort = 0;
    bool m_bAutoExternPort = false;

    QCheckBox* m_checkEnable = nullptr;
    QLineEdit* m_editLocalAddr = nullptr;
    QCheckBox* m_checkAutoLocalAddr = nullptr;
    QLineEdit* m_editLocalPort = nullptr;
    QLineEdit* m_editExternPort = nullptr;
    QCheckBox* m_checkAutoExternPort = nullptr;
};
