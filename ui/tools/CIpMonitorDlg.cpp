/*
 * Builds and runs the IP packet monitor window. It shows the host name and local interface
 * address, reads a duration in seconds, and asks the shared IpMonitor to capture for that long.
 * The monitor calls in on its capture thread through OnMonitorPackets, OnMonitorEnd and
 * OnMonitorError, and each of these only queues a call to the dialog's thread. There,
 * AddPacketLines appends blue log lines, ShowEnd adds the red end line and fills the four-column
 * statistics table, and ShowCaptureError reports a failure. The receiver is registered as the last
 * step of OnInitDialog and removed in the destructor, and either list can be written to a text
 * file through SaveText.
 */
#include "ui/tools/CIpMonitorDlg.h"

#include "platform/ArchiveString.h"
#include "tools/MonitorText.h"
#include "ui/kit/CColorListBox.h"
#include "ui/kit/CoreText.h"
#include "ui/kit/MessageBox.h"
#include "ui/kit/SaveFileDialog.h"

#include <QCoreApplication>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <unistd.h>

namespace {

// Red marks the start and end lines of a run in the log; blue marks packet lines and every
// statistics cell.
const QColor kRed(255, 0, 0);
const QColor kBlue(0, 0, 255);
// QT_TRANSLATE_NOOP only marks the text for translation under the "CIpMonitorDlg" context;
// tr(kAlreadyRunning) translates it where it is used, both before a start and when Start refuses.
constexpr const char* kAlreadyRunning =
    QT_TRANSLATE_NOOP("CIpMonitorDlg", "监控已经启动，请等待其结束后进行下一次监控");

// A warning box with the translated "警告" title and a single OK button, used for input and
// empty-list complaints.
void ShowWarning(QWidget* owner, const QString& text)
{
    MessageBox::Show(owner, QCoreApplication::translate("CIpMonitorDlg", "警告"), text,
                     QMessageBox::Ok, QMessageBox::Warning);
}

} // namespace

// The controls must exist before OnInitDialog fills and configures them, and OnInitDialog in turn
// ends by registering with the monitor.
CIpMonitorDlg::CIpMonitorDlg(QWidget* parent, IpMonitor& monitor)
    : CCommonDlg(parent), m_monitor(monitor)
{
    CreateControls();
    OnInitDialog();
}

CIpMonitorDlg::~CIpMonitorDlg()
{
    // After this no call from the capture thread is under way or to come; what it queued
    // already is dropped with the object.
    m_monitor.RemoveReceiver(this);
}

// Lays out four parts: the host, address and duration row, the log box with its hidden
// dropped-lines label, the statistics table, and the button row. The log gets 3 shares of the
// spare height and the table 2.
void CIpMonitorDlg::CreateControls()
{
    setWindowTitle(tr("IP数据包监听"));
    QFont dialogFont(QStringLiteral("新宋体"));
    dialogFont.setPointSize(9);
    setFont(dialogFont);

    // Host name and local address are read-only; they only show what OnInitDialog finds.
    m_editHostName = Make<QLineEdit>("42017", this);
    m_editHostName->setReadOnly(true);
    m_editLocalAddress = Make<QLineEdit>("42018", this);
    m_editLocalAddress->setReadOnly(true);
    m_editSeconds = Make<QLineEdit>("42023", this);
    m_editSeconds->setText(QString::number(kDefaultSeconds));
    m_editSeconds->setMaximumWidth(60);

    auto* logBox = new QGroupBox(tr("IP数据包监听日志"), this);
    m_listLog = Make<CColorListBox>("42024", logBox);
    // The list caps itself at kMaxLogLines and reports the lines it drops through LinesDropped,
    // which ShowDropped turns into the label below it.
    m_listLog->SetMaxLines(kMaxLogLines);
    m_labelDropped = Make<QLabel>("droppedLines", logBox);
    m_labelDropped->hide();
    auto* logLayout = new QVBoxLayout(logBox);
    logLayout->addWidget(m_listLog);
    logLayout->addWidget(m_labelDropped);

    auto* statisticsBox = new QGroupBox(tr("IP数据包监控统计信息"), this);
    m_listStatistics = Make<QTableWidget>("42019", statisticsBox);
    auto* statisticsLayout = new QVBoxLayout(statisticsBox);
    statisticsLayout->addWidget(m_listStatistics);

    auto* buttonSaveLog = Make<QPushButton>("42021", this);
    buttonSaveLog->setText(tr("保存日志"));
    auto* buttonSaveStatistics = Make<QPushButton>("42022", this);
    buttonSaveStatistics->setText(tr("统计信息"));
    auto* buttonStart = Make<QPushButton>("42020", this);
    buttonStart->setText(tr("开始监控"));
    buttonStart->setDefault(true);
    // Exit only accepts the dialog; it does not stop the monitor, and a run still in progress
    // continues after the window goes.
    auto* buttonExit = Make<QPushButton>("1", this);
    buttonExit->setText(tr("退 出"));

    auto* fields = new QHBoxLayout;
    fields->addWidget(new QLabel(tr("本机名"), this));
    fields->addWidget(m_editHostName, 1);
    fields->addWidget(new QLabel(tr("本机IP"), this));
    fields->addWidget(m_editLocalAddress, 1);
    fields->addWidget(new QLabel(tr("监控时间"), this));
    fields->addWidget(m_editSeconds);
    fields->addWidget(new QLabel(tr("秒"), this));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(buttonSaveLog);
    buttons->addWidget(buttonSaveStatistics);
    buttons->addWidget(buttonStart);
    buttons->addWidget(buttonExit);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addWidget(logBox, 3);
    layout->addWidget(statisticsBox, 2);
    layout->addLayout(buttons);
    resize(600, 520);

    connect(buttonStart, &QPushButton::clicked, this, &CIpMonitorDlg::OnStartMonitor);
    connect(buttonSaveLog, &QPushButton::clicked, this, &CIpMonitorDlg::OnSaveLog);
    connect(buttonSaveStatistics, &QPushButton::clicked, this, &CIpMonitorDlg::OnSaveStatistics);
    connect(buttonExit, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_listLog, &CColorListBox::LinesDropped, this, &CIpMonitorDlg::ShowDropped);
}

void CIpMonitorDlg::OnInitDialog()
{
    InitCommonDialog();

    // gethostname may use one byte less than the buffer, and the buffer starts zeroed, so the last
    // byte stays a terminator even for a long name; on failure the field stays empty.
    char hostName[256] = "";
    if (gethostname(hostName, sizeof hostName - 1) == 0)
        m_editHostName->setText(QString::fromLocal8Bit(hostName));
    // When no interface is found, the address field stays empty and a later start reports the
    // capture error instead of starting.
    SetLocalInterface(FindLocalInterface());

    m_listStatistics->setShowGrid(true);
    m_listStatistics->verticalHeader()->hide();
    m_listStatistics->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listStatistics->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_listStatistics->setFont(font());
    QPalette palette = m_listStatistics->palette();
    palette.setColor(QPalette::Text, kBlue);
    m_listStatistics->setPalette(palette);
    m_listStatistics->setColumnCount(4);
    m_listStatistics->setHorizontalHeaderLabels(
        {tr("  源IP地址"), tr("目的IP地址"), tr("协议类型"), tr("数据包数量")});
    m_listStatistics->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    // Column widths in pixels, matching the four header labels above in order.
    const int widths[] = {150, 150, 110, 110};
    for (int column = 0; column < 4; ++column)
        m_listStatistics->setColumnWidth(column, widths[column]);

    // Last: the capture thread may call in from now on.
    m_monitor.SetReceiver(this);
}

// An empty optional clears the address field; OnStartMonitor then refuses to start with the
// capture error.
void CIpMonitorDlg::SetLocalInterface(std::optional<LocalInterface> local)
{
    m_local = std::move(local);
    m_editLocalAddress->setText(m_local ? QString::fromStdString(DottedAddress(m_local->address))
                                        : QString());
}

// Validates in two steps. First, any character outside '0'..'9', such as a sign, space or dot,
// gets the positive-integer warning, without refocusing. Then empty text, or a value outside
// kMinSeconds..kMaxSeconds, gets a message box and the field is selected for retyping. Examples:
// "-5" fails the first step; "0" passes it but fails the range; a 25-digit number overflows
// toULongLong, so ok is false and the range message shows.
bool CIpMonitorDlg::ReadSeconds(int& seconds)
{
    const QString text = m_editSeconds->text();
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            ShowWarning(this, tr("请输入正整数!"));
            return false;
        }
    }
    bool ok = false;
    // toULongLong also fails on empty text, but the empty case is tested first so it gets its own
    // message.
    const qulonglong value = text.toULongLong(&ok);
    QString complaint;
    if (text.isEmpty())
        complaint = tr("请输入一个整数。");
    else if (!ok || value < kMinSeconds || value > kMaxSeconds)
        complaint = tr("请输入一个 1 到 65535 之间的整数。");
    if (!complaint.isEmpty()) {
        MessageBox::Show(this, QStringLiteral("QelClient"), complaint);
        m_editSeconds->setFocus();
        m_editSeconds->selectAll();
        return false;
    }
    // Here value is at most kMaxSeconds, so the cast to int keeps it unchanged.
    seconds = static_cast<int>(value);
    return true;
}

// The steps run in this order: refuse while a run is going, validate the duration, clear the
// previous statistics, log the start line, then check the interface. The start line is therefore
// logged even when the missing interface makes the start fail. A false return from Start is
// reported with the same already-running text.
void CIpMonitorDlg::OnStartMonitor()
{
    if (m_monitor.IsRunning()) {
        ShowWarning(this, tr(kAlreadyRunning));
        return;
    }
    int seconds = 0;
    if (!ReadSeconds(seconds))
        return;
    // Only the table is cleared; earlier log lines stay, and the new run appends below them.
    m_listStatistics->setRowCount(0);
    m_listLog->AddString(CoreText::Translate(MonitorStartLine(seconds)), kRed);
    if (!m_local) {
        ShowCaptureError();
        return;
    }
    if (!m_monitor.Start(*m_local, static_cast<std::uint32_t>(seconds)))
        ShowWarning(this, tr(kAlreadyRunning));
}

// Runs on the capture thread. The batch is moved into the lambda, which runs later on the dialog's
// thread, the only thread that touches widgets.
void CIpMonitorDlg::OnMonitorPackets(std::vector<CapturedPacket> packets)
{
    QMetaObject::invokeMethod(
        this, [this, packets = std::move(packets)] { AddPacketLines(packets); },
        Qt::QueuedConnection);
}

// The capture counters are ignored; only the per-flow statistics reach the window.
void CIpMonitorDlg::OnMonitorEnd(std::vector<PacketStat> statistics, PacketSource::Counters)
{
    QMetaObject::invokeMethod(
        this, [this, statistics = std::move(statistics)] { ShowEnd(statistics); },
        Qt::QueuedConnection);
}

void CIpMonitorDlg::OnMonitorError()
{
    QMetaObject::invokeMethod(
        this, [this] { ShowCaptureError(); }, Qt::QueuedConnection);
}

// Formats every packet of the batch with the dialog's formatter and hands all lines to the list in
// a single call.
void CIpMonitorDlg::AddPacketLines(const std::vector<CapturedPacket>& packets)
{
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(packets.size()));
    for (const CapturedPacket& packet : packets)
        lines << CoreText::PacketLine(m_formatter.Format(packet));
    m_listLog->AddStrings(lines, kBlue);
}

// Rows are appended after existing ones, but OnStartMonitor empties the table at each start, so
// the table holds one run's statistics.
void CIpMonitorDlg::ShowEnd(const std::vector<PacketStat>& statistics)
{
    m_listLog->AddString(CoreText::Translate(kMonitorEndLine), kRed);
    for (const PacketStat& stat : statistics) {
        const StatisticsRow columns = StatisticsRowOf(stat);
        const int row = m_listStatistics->rowCount();
        m_listStatistics->insertRow(row);
        for (int column = 0; column < 4; ++column) {
            auto* item = new QTableWidgetItem(QString::fromStdString(columns[column]));
            item->setTextAlignment(Qt::AlignCenter);
            item->setForeground(kBlue);
            m_listStatistics->setItem(row, column, item);
        }
    }
}

void CIpMonitorDlg::ShowCaptureError()
{
    MessageBox::Show(this, QStringLiteral("QelClient"), tr("接收错误，请以管理员身份运行本程序"));
}

// The label is hidden while nothing has been dropped and shows the count once lines have gone.
void CIpMonitorDlg::ShowDropped(qint64 dropped)
{
    m_labelDropped->setText(tr("已丢弃较早的 %1 行").arg(dropped));
    m_labelDropped->setVisible(dropped > 0);
}

// Copies the text of every log line in list order; LogFileText builds the file content from them.
// An empty log gives a warning and no file dialog.
void CIpMonitorDlg::OnSaveLog()
{
    const int count = m_listLog->GetCount();
    if (count == 0) {
        ShowWarning(this, tr("当前日志列表为空"));
        return;
    }
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        lines.push_back(m_listLog->GetText(i).toStdString());
    SaveText(tr("IP监控日志列表.txt"), LogFileText(lines));
}

// Reads the table back cell by cell; a cell without an item becomes an empty string, so every row
// keeps all four columns.
void CIpMonitorDlg::OnSaveStatistics()
{
    const int count = m_listStatistics->rowCount();
    if (count == 0) {
        ShowWarning(this, tr("当前结果列表为空"));
        return;
    }
    std::vector<StatisticsRow> rows(static_cast<std::size_t>(count));
    for (int row = 0; row < count; ++row) {
        for (int column = 0; column < 4; ++column) {
            const QTableWidgetItem* item = m_listStatistics->item(row, column);
            rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] =
                item ? item->text().toStdString() : std::string();
        }
    }
    SaveText(tr("IP监控结果列表.txt"), StatisticsFileText(rows));
}

// A cancelled file dialog returns an empty path, and nothing is written. The path goes through
// QFile::encodeName, the local file-name encoding, before SaveArchiveText. On failure, the path
// and the error text it filled in are shown.
void CIpMonitorDlg::SaveText(const QString& proposedName, const std::string& text)
{
    const QString path = SaveFileDialog::GetSaveFileName(
        nullptr, proposedName, tr("记事本文件(*.txt)"), QStringLiteral("txt"));
    if (path.isEmpty())
        return;
    std::string error;
    if (!SaveArchiveText(QFile::encodeName(path).toStdString(), text, error))
        MessageBox::Show(this, QStringLiteral("QelClient"),
                         tr("无法保存文件 %1：%2").arg(path, QString::fromStdString(error)));
}
