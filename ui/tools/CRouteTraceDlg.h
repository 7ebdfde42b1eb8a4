#pragma once

#include "tools/RouteTracer.h"
#include "ui/kit/CCommonDlg.h"

#include <atomic>
#include <string>
#include <thread>

class CAutoCompleteCombo;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

// "路由跟踪": lists the routers on the way to a host, newest hop on top. The trace runs on
// a thread of the dialog's own that posts its rows back to the dialog.
class CRouteTraceDlg : public CCommonDlg
{
    Q_OBJECT

public:
    explicit CRouteTraceDlg(QWidget* parent = nullptr);
    ~CRouteTraceDlg() override;

    int GetTemplateId() const override { return DialogId::RouteTrace; }

    bool IsIdle() const { return m_bIdle; }

    static constexpr int kMinHops = 1;
    static constexpr int kMaxHops = 500;
    static constexpr int kDefaultHops = 128;

    void done(int result) override;

protected:
    void OnStart();
    void OnStop();

private:
    void CreateControls();
    void AddHop(const TraceHop& hop);
    void OnTraceEnded();
    void SetIdle(bool idle);
    // Ends a running trace at once and waits for its thread.
    void EndTrace();

    CAutoCompleteCombo* m_comboTarget = nullptr;
    QLabel* m_staticStatus = nullptr;
    QTreeWidget* m_listHops = nullptr;
    QLineEdit* m_editMaxHops = nullptr;
    QPushButton* m_buttonStart = nullptr;
    QPushButton* m_buttonStop = nullptr;
    int m_nMaxHops = kDefaultHops;
    bool m_bIdle = true;

    std::thread m_thread;
    std::atomic<bool> m_stop = false;
    std::atomic<bool> m_abort = false;
};
