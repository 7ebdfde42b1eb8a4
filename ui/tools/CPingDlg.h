/*
 * Declares the ping dialog, which holds its widgets, the activity line's geometry, the marker
 * state, the running flag and the PingWorker that owns the ping thread.
 */
#pragma once

#include "tools/PingEngine.h"
#include "tools/PingWorker.h"
#include "ui/kit/CCommonDlg.h"

#include <QPoint>
#include <QRect>
#include <QString>
#include <memory>

class CAutoCompleteCombo;
class QLabel;
class QPushButton;
class QSpinBox;
class QTimer;
class QTreeWidget;

// The ping tool: pings a host a number of times and lists a line per request.
class CPingDlg : public CCommonDlg
{
    Q_OBJECT

public:
    explicit CPingDlg(QWidget* parent = nullptr);
    ~CPingDlg() override;

    int GetTemplateId() const override { return DialogId::Ping; }

    // These read the running flag and the marker's x position from outside the dialog.
    bool IsRunning() const { return m_bRunning; }
    int MarkerPosition() const { return m_nMarkerPos; }

protected:
    void OnInitDialog();
    void OnClickedPing();
    void OnPingLine(PingEngine::LineKind kind, const QString& text);
    void OnPingDone(bool loopRan);
    void OnTimer();
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void CreateControls();
    void EnableControls(bool enable);
    void ComputeLineEnds();

    // The marker moves kMarkerStep pixels per timer tick and is a square kMarkerSize pixels on a
    // side.
    static constexpr int kMarkerStep = 20;
    static constexpr int kMarkerSize = 6;

    CAutoCompleteCombo* m_comboTarget = nullptr;
    QSpinBox* m_spinCount = nullptr;
    QTreeWidget* m_listStatus = nullptr;
    QPushButton* m_buttonPing = nullptr;
    QLabel* m_pictureLeft = nullptr;
    QLabel* m_pictureRight = nullptr;
    QTimer* m_timer = nullptr;

    // ComputeLineEnds sets these ends and the area around them; OnTimer and OnPingDone repaint
    // only m_lineArea.
    QPoint m_lineLeft;
    QPoint m_lineRight;
    QRect m_lineArea;
    bool m_bRunning = false;
    int m_nMarkerPos = 0;
    // The sign gives the direction: positive moves the marker right and negative moves it left.
    int m_nMarkerStep = kMarkerStep;
    // Last: destroyed first, so the thread has ended before anything it reports to goes.
    std::unique_ptr<PingWorker> m_worker;
};
