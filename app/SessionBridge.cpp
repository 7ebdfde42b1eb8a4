#include "app/SessionBridge.h"

#include "ddns/DynamicDns.h"

SessionBridge::SessionBridge(DynamicDns& engine, QObject* parent)
    : QObject(parent), m_engine(engine)
{
    m_engine.AddObserver(this);
}

SessionBridge::~SessionBridge()
{
    // After this the engine thread posts nothing more; ~QObject removes what it posted.
    m_engine.RemoveObserver(this);
}

// Each of these runs on the engine thread: the arguments are copied into the posted call,
// which runs on this object's thread in the order posted, and is dropped if this object
// goes first.

void SessionBridge::OnLoginFailed(const std::string& message)
{
    const quint64 report = ++m_nRaised;
    QMetaObject::invokeMethod(
        this,
        [this, message = QString::fromStdString(message), report] {
            Q_EMIT loginFailed(message, report);
        },
        Qt::QueuedConnection);
}

void SessionBridge::OnLoginSucceeded(const LoginReply& reply)
{
    const quint64 report = ++m_nRaised;
    QMetaObject::invokeMethod(
        this, [this, reply, report] { Q_EMIT loginSucceeded(reply, report); },
        Qt::QueuedConnection);
}

void SessionBridge::OnSessionReset()
{
    const quint64 report = ++m_nRaised;
    QMetaObject::invokeMethod(
        this, [this, report] { Q_EMIT sessionReset(report); }, Qt::QueuedConnection);
}

void SessionBridge::OnLoginStarted(int mappingResult)
{
    const quint64 report = ++m_nRaised;
    QMetaObject::invokeMethod(
        this, [this, mappingResult, report] { Q_EMIT loginStarted(mappingResult, report); },
        Qt::QueuedConnection);
}
