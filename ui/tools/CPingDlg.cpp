/*
 * Runs a ping series on PingWorker's thread and lists its output in a one-column list, while a red
 * square bounces along a line drawn between two small icons. OnClickedPing disables the inputs,
 * gives the worker a count, the target and two callbacks that queue OnPingLine and OnPingDone onto
 * the dialog's thread, and then starts the timer. OnTimer moves the marker and repaints only the
 * line area. OnPingDone re-enables the inputs, stops the timer and, when the loop ran, files the
 * target into the combo's history. ComputeLineEnds has to run again whenever the layout moves the
 * icons.
 */
#include "ui/tools/CPingDlg.h"

#include "ui/kit/AppIcons.h"
#include "ui/kit/CAutoCompleteCombo.h"
#include "ui/kit/CoreText.h"
#include "ui/kit/MessageBox.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// With kMarkerStep at 20 px, a 100 ms tick moves the marker 200 px per second.
constexpr int kTimerMs = 100;

} // namespace

CPingDlg::CPingDlg(QWidget* parent) : CCommonDlg(parent), m_worker(std::make_unique<PingWorker>())
{
    CreateControls();
    OnInitDialog();
}

CPingDlg::~CPingDlg()
{
    // Stops a running series and joins the thread; lines it posted late die with the
    // dialog's pending events.
    m_worker.reset();
}

void CPingDlg::CreateControls()
{
    setWindowTitle(tr("ping命令工具"));
    QFont dialogFont(QStringLiteral("宋体"));
    dialogFont.setPointSize(9);
    setFont(dialogFont);

    m_comboTarget = Make<CAutoCompleteCombo>("42025", this);
    m_comboTarget->setMinimumWidth(160);
    m_spinCount = Make<QSpinBox>("42027", this);
    m_spinCount->findChild<QLineEdit*>()->setObjectName(QStringLiteral("42026"));
    m_spinCount->setGroupSeparatorShown(false);
    m_listStatus = Make<QTreeWidget>("42028", this);
    m_listStatus->setRootIsDecorated(false);
    m_listStatus->setColumnCount(1);
    m_listStatus->setHeaderLabels({tr("状态")});
    m_buttonPing = Make<QPushButton>("42029", this);
    m_buttonPing->setText(QStringLiteral("&Ping"));
    m_buttonPing->setDefault(true);
    auto* buttonClose = Make<QPushButton>("2", this);
    buttonClose->setText(tr("关闭"));
    m_pictureLeft = Make<QLabel>("42030", this);
    m_pictureRight = Make<QLabel>("42031", this);
    for (QLabel* picture : {m_pictureLeft, m_pictureRight}) {
        picture->setPixmap(AppIcons::Application().pixmap(16, 16));
        picture->setFixedSize(16, 16);
    }

    auto* inputs = new QHBoxLayout;
    inputs->addWidget(new QLabel(tr("地址"), this));
    inputs->addWidget(m_comboTarget, 1);
    inputs->addWidget(new QLabel(tr("次数"), this));
    inputs->addWidget(m_spinCount);
    inputs->addWidget(m_buttonPing);
    auto* activity = new QHBoxLayout;
    activity->addWidget(m_pictureLeft);
    activity->addStretch();
    activity->addWidget(m_pictureRight);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(buttonClose);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(inputs);
    layout->addWidget(m_listStatus, 1);
    layout->addLayout(activity);
    layout->addLayout(buttons);
    resize(460, 320);

    m_timer = new QTimer(this);
    m_timer->setInterval(kTimerMs);
    connect(m_timer, &QTimer::timeout, this, &CPingDlg::OnTimer);
    connect(m_buttonPing, &QPushButton::clicked, this, &CPingDlg::OnClickedPing);
    connect(buttonClose, &QPushButton::clicked, this, &QDialog::reject);
}

void CPingDlg::OnInitDialog()
{
    InitCommonDialog();
    m_listStatus->header()->setStretchLastSection(true);
    m_spinCount->setRange(1, 99);
    m_spinCount->setValue(5);
    // Computed from the icons' current geometry; resizeEvent recomputes it each time the dialog is
    // resized.
    ComputeLineEnds();
}

// The line starts 5 px right of the left icon and ends at the right icon's left edge, both at the
// icons' bottom row. The repaint area widens the span by kMarkerSize on every side to cover the
// marker. Example: left icon right edge 26 and bottom 300, right icon left edge 400. The line then
// runs from (31,300) to (400,300), and the area spans x 25..406 and y 294..306.
void CPingDlg::ComputeLineEnds()
{
    const QRect left = m_pictureLeft->geometry();
    const QRect right = m_pictureRight->geometry();
    m_lineLeft = QPoint(left.right() + 5, left.bottom());
    m_lineRight = QPoint(right.left(), right.bottom());
    m_lineArea = QRect(m_lineLeft, m_lineRight)
                     .normalized()
                     .adjusted(-kMarkerSize, -kMarkerSize, kMarkerSize, kMarkerSize);
}

void CPingDlg::resizeEvent(QResizeEvent* event)
{
    CCommonDlg::resizeEvent(event);
    // The pictures move with the layout, and the line with them.
    ComputeLineEnds();
}

void CPingDlg::EnableControls(bool enable)
{
    m_comboTarget->setEnabled(enable);
    m_spinCount->setEnabled(enable);
    m_buttonPing->setEnabled(enable);
}

void CPingDlg::OnClickedPing()
{
    const QString target = m_comboTarget->currentText();
    // Only a wholly empty text is refused; text made only of spaces goes on to the worker.
    if (target.isEmpty()) {
        MessageBox::Show(this, tr("提示"), tr("目标地址不能为空"));
        return;
    }
    EnableControls(false);
    // A text the spin box does not take leaves its last valid value in force.
    const auto count = static_cast<std::uint32_t>(m_spinCount->value());
    // A separator line goes between series, only when earlier lines are already in the list.
    if (m_listStatus->topLevelItemCount() > 0)
        OnPingLine(PingEngine::kSeparator, QString());

    // The worker thread reports through queued calls: widgets change on this thread only,
    // and calls still queued when the dialog goes are dropped with it.
    m_worker->Request(
        count, target.toStdString(),
        [this](PingEngine::LineKind kind, const std::string& text) {
            // Runs on the worker thread. The text is translated there, and only the finished
            // QString and the kind are copied into the queued call.
            QMetaObject::invokeMethod(
                this, [this, kind, line = CoreText::Translate(text)] { OnPingLine(kind, line); },
                Qt::QueuedConnection);
        },
        [this](bool loopRan) {
            QMetaObject::invokeMethod(
                this, [this, loopRan] { OnPingDone(loopRan); }, Qt::QueuedConnection);
        });
    // Each series starts the marker at the line's left end, moving right.
    m_nMarkerPos = m_lineLeft.x();
    m_nMarkerStep = kMarkerStep;
    m_timer->start();
    // paintEvent draws the marker only while this is set, from the click until OnPingDone.
    m_bRunning = true;
}

void CPingDlg::OnPingLine(PingEngine::LineKind kind, const QString& text)
{
    auto* item = new QTreeWidgetItem(m_listStatus, {text});
    item->setData(0, Qt::UserRole, static_cast<int>(kind));
    m_listStatus->scrollToItem(item);
}

void CPingDlg::OnPingDone(bool loopRan)
{
    EnableControls(true);
    m_bRunning = false;
    // Runs after the flag is cleared, so the repaint erases the marker.
    update(m_lineArea);
    m_timer->stop();
    // Only a series whose loop ran adds the target to the history; otherwise the combo is left as
    // it is.
    if (loopRan) {
        const QString target = m_comboTarget->currentText();
        // Whole text, any case: a target once in the list.
        if (m_comboTarget->findText(target, Qt::MatchFixedString) < 0) {
            // Finds the first entry not less than the target, ignoring case, so a list already
            // sorted that way stays sorted. Example: entries "alpha" and "gamma" with target
            // "Beta" give at = 1.
            int at = 0;
            while (at < m_comboTarget->count() &&
                   QString::compare(m_comboTarget->itemText(at), target, Qt::CaseInsensitive) < 0)
                ++at;
            m_comboTarget->insertItem(at, target);
            m_comboTarget->setCurrentIndex(at);
        }
        m_comboTarget->setFocus();
    }
}

// Moves the marker, then bounces it. Past the right end it turns and jumps back to 5 px inside;
// below the left end it does the same in the other direction. Example: with ends 31 and 400, the
// nineteenth step from 31 reaches 411, so the marker goes to 395 and the step becomes -20.
void CPingDlg::OnTimer()
{
    m_nMarkerPos += m_nMarkerStep;
    update(m_lineArea);
    if (m_nMarkerPos > m_lineRight.x()) {
        m_nMarkerStep = -kMarkerStep;
        m_nMarkerPos = m_lineRight.x() - 5;
    } else if (m_nMarkerPos < m_lineLeft.x()) {
        m_nMarkerStep = kMarkerStep;
        m_nMarkerPos = m_lineLeft.x() + 5;
    }
}

// The line is always drawn in the window text color. The kMarkerSize square, centered on
// m_nMarkerPos at the line's height, is drawn only while a series runs.
void CPingDlg::paintEvent(QPaintEvent* event)
{
    CCommonDlg::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawLine(m_lineLeft, m_lineRight);
    if (m_bRunning)
        painter.fillRect(QRect(m_nMarkerPos - kMarkerSize / 2, m_lineRight.y() - kMarkerSize / 2,
                               kMarkerSize, kMarkerSize),
                         QColor(255, 0, 0));
}
