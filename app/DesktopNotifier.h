#pragma once

#include "app/SessionNotices.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

class QDBusPendingCallWatcher;

// Shows session notices through the desktop's notification service on the session bus.
// Every call is asynchronous: a missing or stalled service never holds up the GUI
// thread, and notices then simply do not appear.
class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    // connect is asked for the bus on the first notice, so that a client that never
    // notifies never touches the bus; it runs on a thread of its own.
    explicit DesktopNotifier(std::function<QDBusConnection()> connect, QObject* parent = nullptr);
    ~DesktopNotifier() override;

    void Show(const SessionNotices::Notice& notice);

    static QString Summary(const SessionNotices::Notice& notice);
    // Plain text; the server's words are in it as they came.
    static QString Body(const SessionNotices::Notice& notice);

private:
    enum class Service
    {
        Unknown,
        Asking,
        Known,
    };

    void AskCapabilities();
    void Connect();
    void OnConnected(const QDBusConnection& bus);
    void OnCapabilities(QDBusPendingCallWatcher* call);
    void Send(const SessionNotices::Notice& notice);
    void Unavailable(const QString& reason);

    std::function<QDBusConnection()> m_connect;
    std::optional<QDBusConnection> m_bus;
    Service m_service = Service::Unknown;
    // Servers that read bodies as markup would take the server's text for markup.
    bool m_bMarkup = false;
    std::vector<SessionNotices::Notice> m_waiting;
    // The id the service gave the last notice of each kind, for replacing it.
    std::array<uint, SessionNotices::kKinds> m_ids{};
    bool m_bFailureLogged = false;
    std::thread m_connector;
};
