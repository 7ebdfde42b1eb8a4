/*
 * Edits the two server addresses and the main and assistant port pair, writing them to
 * ClientSettings on OK. Three built-in port pairs and a custom choice are radio buttons whose ids
 * 0 to 2 index kPortGroups. Values pass through members: OnInitDialog loads the settings and
 * selects the matching group, each radio click reads the widgets, applies the group and shows the
 * result again, and OK validates before saving. Port edits accept typing only when the custom
 * group is selected.
 */
#include "ui/session/CServerSettingDlg.h"

#include "config/ClientSettings.h"
#include "ui/kit/MessageBox.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <array>
#include <optional>
#include <utility>

namespace {

// (main, assistant) of the built-in port groups, in the order of their radio buttons.
constexpr std::array<std::pair<int, int>, 3> kPortGroups = {{{9994, 9993}, {7, 13}, {9992, 9991}}};

constexpr int kMaxServerLength = 128;

// A whole number 1..65535, blanks around it allowed.
std::optional<int> ParsePort(const QString& text)
{
    bool ok = false;
    // Base 10 after trimming, so " 80 " gives 80, while "", "80a", "0" and "70000" give nullopt.
    const qlonglong value = text.trimmed().toLongLong(&ok, 10);
    if (!ok || value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<int>(value);
}

QLineEdit* MakeEdit(const char* id, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(id));
    return edit;
}

} // namespace

CServerSettingDlg::CServerSettingDlg(ClientSettings& settings, QWidget* parent)
    : CCommonDlg(parent), m_settings(settings)
{
    CreateControls();
    OnInitDialog();
}

void CServerSettingDlg::CreateControls()
{
    setWindowTitle(tr("服务器设置"));

    auto* addressBox = new QGroupBox(tr("服务器地址"), this);
    m_editServer1 = MakeEdit("1012", addressBox);
    m_editServer2 = MakeEdit("1013", addressBox);
    m_editServer1->setMaxLength(kMaxServerLength);
    m_editServer2->setMaxLength(kMaxServerLength);
    auto* addressGrid = new QGridLayout(addressBox);
    addressGrid->addWidget(new QLabel(tr("服务器1"), addressBox), 0, 0);
    addressGrid->addWidget(m_editServer1, 0, 1);
    addressGrid->addWidget(new QLabel(tr("服务器2"), addressBox), 1, 0);
    addressGrid->addWidget(m_editServer2, 1, 1);

    auto* portBox = new QGroupBox(tr("服务器端口"), this);
    m_portGroups = new QButtonGroup(this);
    m_portGroups->setExclusive(true);
    // The loop index becomes the button id, so ids 0 to 2 line up with the kPortGroups entries and
    // id 3 is the custom choice.
    const std::array<std::pair<const char*, QString>, 4> radios = {{
        {"1014", tr("默认端口组1")},
        {"1015", tr("默认端口组2")},
        {"1016", tr("默认端口组3")},
        {"1017", tr("自定义端口组")},
    }};
    auto* portGrid = new QGridLayout(portBox);
    for (int i = 0; i < static_cast<int>(radios.size()); ++i) {
        auto* radio = new QRadioButton(radios[static_cast<size_t>(i)].second, portBox);
        radio->setObjectName(QString::fromLatin1(radios[static_cast<size_t>(i)].first));
        m_portGroups->addButton(radio, i);
        // Two radios per row, each spanning two columns. For example, i = 3 goes to row 1, column
        // 2.
        portGrid->addWidget(radio, i / 2, i % 2 * 2, 1, 2);
    }
    m_editMainPort = MakeEdit("1018", portBox);
    m_editAssPort = MakeEdit("1019", portBox);
    portGrid->addWidget(new QLabel(tr("主端口"), portBox), 2, 0);
    portGrid->addWidget(m_editMainPort, 2, 1);
    portGrid->addWidget(new QLabel(tr("辅端口"), portBox), 2, 2);
    portGrid->addWidget(m_editAssPort, 2, 3);

    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
    QHBoxLayout* buttons = OkCancelRow(ok, cancel);

    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(addressBox);
    layout->addWidget(portBox);
    layout->addLayout(buttons);

    // idClicked fires only on user clicks. The setChecked call in ShowControls does not emit it,
    // so redisplay does not loop back here.
    connect(m_portGroups, &QButtonGroup::idClicked, this, &CServerSettingDlg::OnPortGroupClicked);
    connect(ok, &QPushButton::clicked, this, &CServerSettingDlg::OnOK);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CServerSettingDlg::OnInitDialog()
{
    InitCommonDialog();
    m_strServer1 = QString::fromStdString(m_settings.GetServer1());
    m_strServer2 = QString::fromStdString(m_settings.GetServer2());
    m_nMainPort = m_settings.GetMainPort();
    m_nAssPort = m_settings.GetAssPort();

    // Stays custom when the stored pair matches no built-in one. A stored 7 and 13, for example,
    // selects index 1.
    m_nPortGroup = kCustomGroup;
    for (int i = 0; i < static_cast<int>(kPortGroups.size()); ++i) {
        if (kPortGroups[static_cast<size_t>(i)] == std::pair(m_nMainPort, m_nAssPort)) {
            m_nPortGroup = i;
            break;
        }
    }
    EnablePortEdits();
    ShowControls();
}

void CServerSettingDlg::OnPortGroupClicked()
{
    // Reads without validating: no message appears, unreadable port text keeps the previous
    // numbers, and the newly checked id is picked up.
    ReadControls(false);
    // A built-in group overwrites both ports. Choosing custom keeps the current numbers, so they
    // start from the previous group's pair.
    if (m_nPortGroup != kCustomGroup) {
        m_nMainPort = kPortGroups[static_cast<size_t>(m_nPortGroup)].first;
        m_nAssPort = kPortGroups[static_cast<size_t>(m_nPortGroup)].second;
    }
    EnablePortEdits();
    ShowControls();
}

void CServerSettingDlg::OnOK()
{
    // Port text is checked first, then the two servers, then the custom pair.
    if (!ReadControls(true))
        return;
    const QString caption = tr("提示");
    if (m_strServer1.isEmpty()) {
        MessageBox::Show(this, caption, tr("服务器1不能为空"));
        return;
    }
    if (m_strServer2.isEmpty()) {
        MessageBox::Show(this, caption, tr("服务器2不能为空"));
        return;
    }
    // A custom pair equal to a built-in one is refused; for example, a custom 9994 and 9993 gives
    // the message.
    if (m_nPortGroup == kCustomGroup) {
        for (const auto& group : kPortGroups) {
            if (group == std::pair(m_nMainPort, m_nAssPort)) {
                MessageBox::Show(this, caption, tr("自定义的端口组与默认的端口组不能相同"));
                return;
            }
        }
    }
    // Nothing is written unless every check has passed.
    m_settings.SetServer1(m_strServer1.toStdString());
    m_settings.SetServer2(m_strServer2.toStdString());
    m_settings.SetMainPort(m_nMainPort);
    m_settings.SetAssPort(m_nAssPort);
    m_settings.Save();
    accept();
}

bool CServerSettingDlg::ReadControls(bool validate)
{
    const std::optional<int> mainPort = ParsePort(m_editMainPort->text());
    const std::optional<int> assPort = ParsePort(m_editAssPort->text());
    if (validate && (!mainPort || !assPort)) {
        // Focus goes to the main port when it is bad; otherwise the assistant port, which must
        // then be the bad one.
        QLineEdit* field = mainPort ? m_editAssPort : m_editMainPort;
        MessageBox::Show(this, tr("提示"), tr("请输入一个 1 到 65535 之间的整数。"));
        field->setFocus();
        field->selectAll();
        return false;
    }
    m_strServer1 = m_editServer1->text();
    m_strServer2 = m_editServer2->text();
    // A field without a port number keeps the last good one.
    m_nMainPort = mainPort.value_or(m_nMainPort);
    m_nAssPort = assPort.value_or(m_nAssPort);
    // checkedId is -1 when no radio is checked; the group then stays as it was.
    if (m_portGroups->checkedId() >= 0)
        m_nPortGroup = m_portGroups->checkedId();
    return true;
}

void CServerSettingDlg::ShowControls()
{
    m_editServer1->setText(m_strServer1);
    m_editServer2->setText(m_strServer2);
    m_editMainPort->setText(QString::number(m_nMainPort));
    m_editAssPort->setText(QString::number(m_nAssPort));
    m_portGroups->button(m_nPortGroup)->setChecked(true);
}

void CServerSettingDlg::EnablePortEdits()
{
    // Both port edits accept input only in the custom group; built-in groups show their fixed
    // pair.
    const bool custom = m_nPortGroup == kCustomGroup;
    m_editMainPort->setEnabled(custom);
    m_editAssPort->setEnabled(custom);
}
