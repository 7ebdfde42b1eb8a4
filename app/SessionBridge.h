#pragma once

#include "ddns/LoginReply.h"
#include "ddns/SessionObserver.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <string>

class DynamicDns;

// The widgets' one observer of the engine: each report, raised on the engine thread, is
// copied and posted to this object's thread (the GUI thread) and emitted there as a signal.
//
// Receivers may be destroyed at any time. Had the engine thread posted straight to a
// dialog, destroying the dialog would have dropped its pending events with it; here they
// wait in this object's queue instead, and an emit reaches only the receivers still
// connected. Qt cuts a receiver's connections when it is destroyed, and the emit and the
// destruction both run on the GUI thread, so a report is delivered whole before the
// receiver goes or not at all. RemoveObserver's wait is needed only for this object.
//
// Create it on the GUI thread, and keep it longer than the dialogs that connect to it.
class SessionBridge : public QObject, public SessionObserver
{
    Q_OBJECT

public:
    explicit SessionBridge(DynamicDns& engine, QObject* parent = nullptr);
    // Leaves the engine first, waiting for a report under way; what was posted but not yet
    // emitted goes with this object.
    ~SessionBridge() override;
    SessionBridge(const SessionBridge&) = delete;
    SessionBridge& operator=(const SessionBridge&) = delete;

    DynamicDns& Engine() const { return m_engine; }
    // How many reports the engine has raised so far. Each signal carries its report's
    // number, counted from 1 in the order raised, so a receiver can tell the reports raised
    // before a moment it noted from those after. Any thread.
    quint64 RaisedReports() const { return m_nRaised.load(); }

    // Engine thread (any thread in tests): copy and post.
    void OnLoginFailed(const std::string& message) override;
    void OnLoginSucceeded(const LoginReply& reply) override;
    void OnSessionReset() override;
    void OnLoginStarted(int mappingResult) override;

Q_SIGNALS:
    void loginFailed(const QString& message, quint64 report);
    void loginSucceeded(const LoginReply& reply, quint64 report);
    void sessionReset(quint64 report);
    // 0 when the router port mapping succeeded, -1 when it failed.
    void loginStarted(int mappingResult, quint64 report);

private:
    DynamicDns& m_engine;
    std::atomic<quint64> m_nRaised{0};
};
