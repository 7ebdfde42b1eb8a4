/*
 * Edits the UPnP mapping settings through a set of member fields that act as the model.
 * OnInitDialog loads the members from ClientSettings, ShowControls writes them into the controls
 * and ReadControls reads them back. Each click handler reads the controls, adjusts the members,
 * then refreshes enablement and text. OnOK reads with validation, checks the values only when UPnP
 * is enabled, then stores them and saves.
 */
#include "ui/upnp/CUpnpSettingDlg.h"

#include "config/ClientSettings.h"
#include "ui/kit/MessageBox.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <limits>
#include <optional>

namespace {

// An unsigned number, blanks around it allowed. A sign or a value past the type's range
// is no number here rather than one that wraps around.
std::optional<unsigned> ParseUnsigned(const QString& text)
{
    // Blanks are trimmed first, e.g. " 8080 " gives 8080. The digit loop rejects "+80" and "-1",
    // and "4294967296" is past a 32-bit unsigned, so it gives nullopt.
    const QString digits = text.trimmed();
    if (digits.isEmpty())
        return std::nullopt;
    for (const QChar c : digits)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    bool ok = false;
    const qulonglong value = digits.toULongLong(&ok, 10);
    if (!ok || value > std::numeric_limits<unsigned>::max())
        return std::nullopt;
    return static_cast<unsigned>(value);
}

// Ports the router takes: 1..65534.
bool IsValidPort(unsigned port)
{
    // Both 0 and 65535 are refused, so 65534 is the highest port accepted.
    return port != 0 && port < 65535;
}

// A stored port below zero is as good as none.
unsigned StoredPort(int value)
{
    // e.g. a stored -1 becomes 0, which for the external port then means automatic.
    return value < 0 ? 0u : static_cast<unsigned>(value);
}

} // namespace

CUpnpSettingDlg::CUpnpSettingDlg(ClientSettings& settings, QWidget* parent)
    : CCommonDlg(parent), m_settings(settings)
{
    CreateControls();
    // The controls must exist before OnInitDialog fills and enables them.
    OnInitDialog();
}

void CUpnpSettingDlg::CreateControls()
{
    setWindowTitle(tr("UPNP设置"));

    m_checkEnable = Make<QCheckBox>("1026", this);
    m_checkEnable->setText(tr("启用UPNP映射端口"));
    m_editLocalAddr = Make<QLineEdit>("1019", this);
    m_checkAutoLocalAddr = Make<QCheckBox>("1030", this);
    m_checkAutoLocalAddr->setText(tr("本机地址"));
    m_editLocalPort = Make<QLineEdit>("1027", this);
    m_editExternPort = Make<QLineEdit>("1028", this);
    m_checkAutoExternPort = Make<QCheckBox>("1029", this);
    m_checkAutoExternPort->setText(tr("自动选择"));

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(tr("源地址:"), this), 0, 0);
    grid->addWidget(m_editLocalAddr, 0, 1);
    grid->addWidget(m_checkAutoLocalAddr, 0, 2);
    grid->addWidget(new QLabel(tr("源端口:"), this), 1, 0);
    grid->addWidget(m_editLocalPort, 1, 1);
    grid->addWidget(new QLabel(tr("目标端口:"), this), 2, 0);
    grid->addWidget(m_editExternPort, 2, 1);
    grid->addWidget(m_checkAutoExternPort, 2, 2);

    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
    QHBoxLayout* buttons = OkCancelRow(ok, cancel);

    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(m_checkEnable);
    layout->addLayout(grid);
    layout->addLayout(buttons);

    connect(m_checkEnable, &QCheckBox::clicked, this, &CUpnpSettingDlg::OnClickedEnable);
    connect(m_checkAutoExternPort, &QCheckBox::clicked, this,
            &CUpnpSettingDlg::OnClickedAutoExternPort);
    connect(m_checkAutoLocalAddr, &QCheckBox::clicked, this,
            &CUpnpSettingDlg::OnClickedAutoLocalAddr);
    connect(ok, &QPushButton::clicked, this, &CUpnpSettingDlg::OnOK);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CUpnpSettingDlg::OnInitDialog()
{
    InitCommonDialog();
    m_bEnable = m_settings.GetEnableUpnp();
    if (m_bEnable) {
        m_strLocalAddr = QString::fromStdString(m_settings.GetUpnpLocalAddr());
        // The checkbox follows the stored address: an empty address means automatic.
        m_bAutoLocalAddr = m_strLocalAddr.isEmpty();
        m_nLocalPort = StoredPort(m_settings.GetUpnpLocalPort());
        m_nExternPort = StoredPort(m_settings.GetUpnpExternPort());
        m_bAutoExternPort = m_nExternPort == 0;
    } else {
        // When disabled the fields are zeroed, and both auto flags keep the values they already
        // hold.
        m_strLocalAddr.clear();
        m_nLocalPort = 0;
        m_nExternPort = 0;
    }
    EnableControls();
    ShowControls();
}

void CUpnpSettingDlg::OnClickedEnable()
{
    // Without validation nothing is refused; a port field with bad text keeps its last good value.
    ReadControls(false);
    // Turning UPnP off clears both fields and both auto flags; turning it on keeps what was just
    // read.
    if (!m_bEnable) {
        m_strLocalAddr.clear();
        m_nLocalPort = 0;
        m_nExternPort = 0;
        m_bAutoLocalAddr = false;
        m_bAutoExternPort = false;
    }
    EnableControls();
    ShowControls();
}

void CUpnpSettingDlg::OnClickedAutoExternPort()
{
    ReadControls(false);
    // Choosing automatic shows 0 in the external port field.
    if (m_bAutoExternPort)
        m_nExternPort = 0;
    m_editExternPort->setEnabled(!m_bAutoExternPort);
    ShowControls();
}

void CUpnpSettingDlg::OnClickedAutoLocalAddr()
{
    ReadControls(false);
    if (m_bAutoLocalAddr)
        m_strLocalAddr.clear();
    m_editLocalAddr->setEnabled(!m_bAutoLocalAddr);
    ShowControls();
}

void CUpnpSettingDlg::OnOK()
{
    if (!ReadControls(true))
        return;
    if (m_bEnable) {
        const QString caption = QStringLiteral("QelClient");
        // The address is checked only for being non-empty; its form is not checked.
        if (!m_bAutoLocalAddr && m_strLocalAddr.isEmpty()) {
            MessageBox::Show(this, caption, tr("源地址无效!"));
            return;
        }
        if (!IsValidPort(m_nLocalPort)) {
            MessageBox::Show(this, caption, tr("源端口无效!"));
            return;
        }
        if (!m_bAutoExternPort && !IsValidPort(m_nExternPort)) {
            MessageBox::Show(this, caption, tr("目标端口无效!"));
            return;
        }
    }
    // When disabled, only the flag is written and the stored address and ports stay as they were.
    m_settings.SetEnableUpnp(m_bEnable);
    if (m_bEnable) {
        // An empty address makes UpnpImpl use the LAN address the gateway search reports.
        m_settings.SetUpnpLocalAddr(m_bAutoLocalAddr ? std::string()
                                                     : m_strLocalAddr.toStdString());
        m_settings.SetUpnpLocalPort(static_cast<int>(m_nLocalPort));
        // 0 stands for automatic; OnInitDialog and UpnpImpl::CreateMapping both read it that way.
        m_settings.SetUpnpExternPort(m_bAutoExternPort ? 0 : static_cast<int>(m_nExternPort));
    }
    m_settings.Save();
    accept();
}

bool CUpnpSettingDlg::ReadControls(bool validate)
{
    const std::optional<unsigned> localPort = ParseUnsigned(m_editLocalPort->text());
    const std::optional<unsigned> externPort = ParseUnsigned(m_editExternPort->text());
    if (validate && (!localPort || !externPort)) {
        // The focus goes to the local port field if it is bad, otherwise to the external one.
        QLineEdit* field = localPort ? m_editExternPort : m_editLocalPort;
        // The range in the message is ParseUnsigned's bound; the port range is checked later in
        // OnOK.
        MessageBox::Show(this, tr("提示"), tr("请输入一个 0 到 4294967295 之间的整数。"));
        field->setFocus();
        field->selectAll();
        return false;
    }
    // Members are written only after validation passes, so a refusal leaves them untouched.
    m_bEnable = m_checkEnable->isChecked();
    m_strLocalAddr = m_editLocalAddr->text();
    m_bAutoLocalAddr = m_checkAutoLocalAddr->isChecked();
    // A field without a number keeps the last good one.
    m_nLocalPort = localPort.value_or(m_nLocalPort);
    m_nExternPort = externPort.value_or(m_nExternPort);
    m_bAutoExternPort = m_checkAutoExternPort->isChecked();
    return true;
}

void CUpnpSettingDlg::ShowControls()
{
    m_checkEnable->setChecked(m_bEnable);
    m_editLocalAddr->setText(m_strLocalAddr);
    m_checkAutoLocalAddr->setChecked(m_bAutoLocalAddr);
    m_editLocalPort->setText(QString::number(m_nLocalPort));
    m_editExternPort->setText(QString::number(m_nExternPort));
    m_checkAutoExternPort->setChecked(m_bAutoExternPort);
}

void CUpnpSettingDlg::EnableControls()
{
    // An address or external port field is editable only while UPnP is on and its auto box is
    // clear.
    m_editLocalPort->setEnabled(m_bEnable);
    m_checkAutoLocalAddr->setEnabled(m_bEnable);
    m_checkAutoExternPort->setEnabled(m_bEnable);
    m_editLocalAddr->setEnabled(m_bEnable && !m_bAutoLocalAddr);
    m_editExternPort->setEnabled(m_bEnable && !m_bAutoExternPort);
}
