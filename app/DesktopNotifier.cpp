/*
 * Sends session notices to the desktop notification service over the session bus, connecting
 * lazily on the first notice. Show queues notices while the bus is opened on a worker thread and
 * the service is asked for its capabilities; once the answer arrives the queue is flushed through
 * Send. m_service tracks that progress: Unknown means the next notice starts a new attempt, Asking
 * means notices only queue, and Known means they go out at once. Any failed call drops back to
 * Unknown and logs once for the object's lifetime.
 */
#include "app/DesktopNotifier.h"

#include "config/Logger.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

// Standard name, object path and interface of the freedesktop notification service, used for both
// GetCapabilities and Notify.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// Server text beyond this is cut: a notice is no place for pages.
constexpr int kBodyLimit = 1000;
// Notices that wait while the service is asked what it can do.
constexpr size_t kWaitingLimit = 16;

} // namespace

DesktopNotifier::DesktopNotifier(std::function<QDBusConnection()> connect, QObject* parent)
    : QObject(parent), m_connect(std::move(connect))
{
}

DesktopNotifier::~DesktopNotifier()
{
    // The connecting thread may still be running; joining it keeps its lambda from outliving this
    // object.
    if (m_connector.joinable())
        m_connector.join();
}

QString DesktopNotifier::Summary(const SessionNotices::Notice& notice)
{
    using Kind = SessionNotices::Kind;
    switch (notice.kind) {
    case Kind::Recovered:
        return tr("已重新登录");
    case Kind::EgressChanged:
        return tr("出口IP已改变");
    case Kind::Refused:
        return tr("登录被拒绝");
    case Kind::SessionLost:
        return tr("与服务器的连接中断");
    case Kind::UpdateOffered:
        return tr("有新版本");
    }
    // Reached only for a kind outside the switch; the summary is then empty.
    return {};
}

QString DesktopNotifier::Body(const SessionNotices::Notice& notice)
{
    using Kind = SessionNotices::Kind;
    // The server's detail is cut to kBodyLimit before it goes into any body, so a 5000-character
    // reason shows as its first 1000 characters.
    const QString detail = QString::fromStdString(notice.detail).left(kBodyLimit);
    QString body;
    switch (notice.kind) {
    case Kind::Recovered:
        body = tr("与服务器的会话已恢复。");
        break;
    case Kind::EgressChanged:
        body = tr("%1 → %2").arg(QString::fromStdString(notice.previous).left(kBodyLimit), detail);
        break;
    case Kind::Refused:
        body = detail.isEmpty() ? tr("服务器没有给出原因。") : detail;
        break;
    case Kind::SessionLost:
        body = tr("正在重新登录……");
        break;
    case Kind::UpdateOffered:
        body = tr("新版本：%1").arg(detail);
        break;
    }
    // Repeats folded into one notice add a second line with the count; a single occurrence has
    // count 1 and no such line.
    if (notice.count > 1)
        body += QLatin1Char('\n') + tr("（一分钟内共%n次）", nullptr, notice.count);
    return body;
}

void DesktopNotifier::Show(const SessionNotices::Notice& notice)
{
    if (m_service == Service::Known) {
        Send(notice);
        return;
    }
    // Past kWaitingLimit, further notices are dropped rather than queued, so a stalled service
    // holds at most 16.
    if (m_waiting.size() < kWaitingLimit)
        m_waiting.push_back(notice);
    // While Asking, an attempt is already under way and will flush the queue itself.
    if (m_service == Service::Unknown)
        AskCapabilities();
}

void DesktopNotifier::AskCapabilities()
{
    if (!m_bus) {
        // Without a bus the capabilities query waits: OnConnected calls back here once the bus is
        // open.
        Connect();
        return;
    }
    m_service = Service::Asking;
    const QDBusMessage ask =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(m_bus->asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &DesktopNotifier::OnCapabilities);
}

// Opening a bus waits for the bus daemon's answers, so it runs off the GUI thread.
void DesktopNotifier::Connect()
{
    m_service = Service::Asking;
    // Only one connector thread object exists, so an earlier, finished one must be joined before
    // it is replaced.
    if (m_connector.joinable())
        m_connector.join(); // an earlier attempt, long over
    m_connector = std::thread([this] {
        const QDBusConnection bus = m_connect();
        // Invoked on the connecting thread: push the result over to the GUI thread.
        QMetaObject::invokeMethod(
            this, [this, bus] { OnConnected(bus); }, Qt::QueuedConnection);
    });
}

void DesktopNotifier::OnConnected(const QDBusConnection& bus)
{
    // Back to Unknown, so a failure here lets the next Show try the whole connection again.
    m_service = Service::Unknown;
    if (!bus.isConnected()) {
        // A bus that was not there may be there next time; these notices are old by then.
        m_waiting.clear();
        Unavailable(bus.lastError().message());
        return;
    }
    m_bus = bus;
    AskCapabilities();
}

void DesktopNotifier::OnCapabilities(QDBusPendingCallWatcher* call)
{
    // The watcher was created per call in AskCapabilities; deleteLater frees it after this slot
    // returns.
    call->deleteLater();
    const QDBusPendingReply<QStringList> reply = *call;
    std::vector<SessionNotices::Notice> waiting;
    // The queue is taken out first so that it is emptied on both paths: on error the waiting
    // notices are dropped.
    waiting.swap(m_waiting);
    if (reply.isError()) {
        m_service = Service::Unknown;
        Unavailable(reply.error().name());
        return;
    }
    m_service = Service::Known;
    // With markup support the body is HTML-escaped in Send, so server text shows literally.
    m_bMarkup = reply.value().contains(QStringLiteral("body-markup"));
    for (const auto& notice : waiting)
        Send(notice);
}

void DesktopNotifier::Send(const SessionNotices::Notice& notice)
{
    const auto kind = static_cast<size_t>(notice.kind);
    QString body = Body(notice);
    if (m_bMarkup)
        body = body.toHtmlEscaped();
    QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // Arguments follow the Notify method: application name, the id to replace (0 asks for a new
    // notice), icon, summary, body, actions, hints, and -1 for the server's default timeout.
    notify << QStringLiteral("QELClient") << (notice.replaces ? m_ids[kind] : 0u) << QString()
           << Summary(notice) << body << QStringList() << QVariantMap() << -1;
    auto* watcher = new QDBusPendingCallWatcher(m_bus->asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, kind](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                const QDBusPendingReply<uint> reply = *call;
                if (reply.isError()) {
                    // The service went away or changed: ask again before the next notice.
                    m_service = Service::Unknown;
                    Unavailable(reply.error().name());
                    return;
                }
                // Kept per kind so the next notice of the same kind that replaces can overwrite
                // this one on screen.
                m_ids[kind] = reply.value();
            });
}

void DesktopNotifier::Unavailable(const QString& reason)
{
    // Only the first failure is logged; later ones stay silent even after a recovery.
    if (m_bFailureLogged)
        return;
    m_bFailureLogged = true;
    QEL_LOG(LogLevel::Warn, "桌面通知服务不可用：" + reason.toStdString());
}
