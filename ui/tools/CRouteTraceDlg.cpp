/*
 * Runs a route trace on a std::thread owned by the dialog and fills the hop list from it. OnStart
 * validates the hop count and the target, files the target into the combo's sorted history and
 * clears the list. Only when idle does it start a thread running RunRouteTrace with the m_stop and
 * m_abort flags. The hop callback, the error callback and the end of the run are each queued to
 * the dialog's thread as AddHop, a message box and OnTraceEnded. OnStop only sets m_stop, while
 * EndTrace sets both flags and joins, and it runs from done() and from the destructor.
 */
#include "ui/tools/CRouteTraceDlg.h"

#include "ui/kit/CAutoCompleteCombo.h"
#include "ui/kit/CoreText.h"
#include "ui/kit/MessageBox.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

CRouteTraceDlg::CRouteTraceDlg(QWidget* parent) : CCommonDlg(parent)
{
    CreateControls();
    InitCommonDialog();
    SetIdle(true);
}

CRouteTraceDlg::~CRouteTraceDlg()
{
    EndTrace();
}

void CRouteTraceDlg::CreateControls()
{
    setWindowTitle(tr("路由跟踪"));

    m_comboTarget = Make<CAutoCompleteCombo>("42034", this);
    m_comboTarget->setInsertPolicy(QComboBox::InsertAlphabetically);
    m_comboTarget->setMinimumWidth(160);
    m_editMaxHops = Make<QLineEdit>("42036", this);
    m_editMaxHops->setText(QString::number(kDefaultHops));
    m_editMaxHops->setMaximumWidth(60);
    m_buttonStart = Make<QPushButton>("42032", this);
    m_buttonStart->setText(tr("跟  踪"));
    m_buttonStop = Make<QPushButton>("42033", this);
    m_buttonStop->setText(tr("停 止"));

    m_listHops = Make<QTreeWidget>("42035", this);
    m_listHops->setRootIsDecorated(false);
    m_listHops->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listHops->setHeaderLabels({tr("标号"), tr("路由器地址"), tr("状态")});
    m_listHops->header()->setDefaultAlignment(Qt::AlignCenter);
    m_listHops->setColumnWidth(0, 45);
    m_listHops->setColumnWidth(1, 145);
    m_listHops->setColumnWidth(2, 155);
    m_listHops->setMinimumSize(360, 220);

    m_staticStatus = Make<QLabel>("1009", this);
    // Hop details carry names from the network.
    m_staticStatus->setTextFormat(Qt::PlainText);

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(tr("目的地址:"), this));
    row->addWidget(m_comboTarget, 1);
    row->addWidget(new QLabel(tr("最大跳数:"), this));
    row->addWidget(m_editMaxHops);
    row->addWidget(m_buttonStart);
    row->addWidget(m_buttonStop);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(m_listHops, 1);
    layout->addWidget(m_staticStatus);

    connect(m_buttonStart, &QPushButton::clicked, this, &CRouteTraceDlg::OnStart);
    connect(m_buttonStop, &QPushButton::clicked, this, &CRouteTraceDlg::OnStop);
}

void CRouteTraceDlg::OnStart()
{
    bool ok = false;
    // Surrounding spaces are trimmed; any other non-number text fails toInt. Example: "600" parses
    // but fails the 1..500 range.
    const int hops = m_editMaxHops->text().trimmed().toInt(&ok);
    if (!ok || hops < kMinHops || hops > kMaxHops) {
        MessageBox::Show(this, QStringLiteral("QelClient"), tr("请输入一个 1 到 500 之间的整数。"));
        m_editMaxHops->setFocus();
        m_editMaxHops->selectAll();
        return;
    }
    m_nMaxHops = hops;

    const QString target = m_comboTarget->currentText();
    if (target.isEmpty()) {
        MessageBox::Show(this, QStringLiteral("QelClient"), tr("请输入地址！"));
        m_comboTarget->setFocus();
        return;
    }
    // Qt::MatchFixedString compares without case, as the history always has.
    if (m_comboTarget->findText(target, Qt::MatchFixedString) < 0) {
        m_comboTarget->addItem(target);
        // The model is sorted after each addition to keep the history in order; setCurrentText
        // then shows the target again wherever the sort placed it.
        m_comboTarget->model()->sort(0);
        m_comboTarget->setCurrentText(target);
    }
    m_listHops->clear();

    // A trace already running goes on into the emptied list.
    if (!m_bIdle)
        return;
    if (m_thread.joinable())
        m_thread.join();
    SetIdle(false);
    // Both flags are reset before the thread starts, so a stop left from the last run cannot end
    // the new one at once.
    m_stop = false;
    m_abort = false;
    // The thread gets its own copy of the target as a std::string and the hop count by value; it
    // reaches the dialog only through this pointer and the flags.
    m_thread = std::thread([this, target = target.toStdString(), hops] {
        TraceCallbacks callbacks;
        callbacks.hop = [this](const TraceHop& hop) {
            QMetaObject::invokeMethod(
                this, [this, hop] { AddHop(hop); }, Qt::QueuedConnection);
        };
        callbacks.error = [this](const std::string& text) {
            QMetaObject::invokeMethod(
                this,
                [this, text] {
                    MessageBox::Show(this, QStringLiteral("QelClient"), CoreText::Translate(text));
                },
                Qt::QueuedConnection);
        };
        // Runs the whole trace on this thread. OnStop raises only m_stop, while EndTrace raises
        // m_stop and m_abort together.
        RunRouteTrace(target, hops, m_stop, &m_abort, callbacks);
        // Queued after RunRouteTrace returns, however the trace ended.
        QMetaObject::invokeMethod(
            this, [this] { OnTraceEnded(); }, Qt::QueuedConnection);
    });
}

void CRouteTraceDlg::OnStop()
{
    if (!m_bIdle)
        m_stop = true;
}

// Each hop goes in at index 0, so the newest hop is on top, and the status label shows the latest
// hop's detail.
void CRouteTraceDlg::AddHop(const TraceHop& hop)
{
    auto* item = new QTreeWidgetItem;
    item->setText(0, QString::number(hop.number));
    item->setText(1, QString::fromStdString(hop.address));
    item->setText(2, CoreText::Translate(hop.state));
    for (int column = 0; column < 3; ++column)
        item->setTextAlignment(column, Qt::AlignCenter);
    m_listHops->insertTopLevelItem(0, item);
    m_staticStatus->setText(CoreText::Translate(hop.detail));
}

// The thread queued this call as its last step, so the join waits at most for it to return. When
// EndTrace has already joined, only the idle state is set.
void CRouteTraceDlg::OnTraceEnded()
{
    if (m_thread.joinable())
        m_thread.join();
    SetIdle(true);
}

// While a trace runs, Stop is enabled and the hop count is read-only; the Start button stays
// enabled throughout.
void CRouteTraceDlg::SetIdle(bool idle)
{
    m_bIdle = idle;
    m_buttonStop->setEnabled(!idle);
    m_editMaxHops->setReadOnly(!idle);
}

// Accept, reject and close all pass through done(), so the trace thread is joined before the
// dialog finishes.
void CRouteTraceDlg::done(int result)
{
    EndTrace();
    CCommonDlg::done(result);
}

// Does nothing when no thread was started or it has already been joined.
void CRouteTraceDlg::EndTrace()
{
    if (!m_thread.joinable())
        return;
    m_stop = true;
    m_abort = true;
    m_thread.join();
    SetIdle(true);
}
