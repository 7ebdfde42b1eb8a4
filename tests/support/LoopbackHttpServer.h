#pragma once

#include <QByteArray>
#include <QHash>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// An HTTP server on 127.0.0.1 that answers each path with canned bytes, from the test's
// own event loop. A held path sends its first part and keeps the connection open until
// Release sends the rest, so a test can catch a download in the middle.
class LoopbackHttpServer
{
public:
    LoopbackHttpServer()
    {
        m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listenFd < 0 ||
            bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(m_listenFd, 8) != 0 ||
            getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            qFatal("cannot listen on loopback");
        m_port = ntohs(address.sin_port);
        m_notifier = std::make_unique<QSocketNotifier>(m_listenFd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                         [this] { Serve(); });
    }

    ~LoopbackHttpServer()
    {
        m_notifier.reset();
        for (int fd : m_held)
            close(fd);
        close(m_listenFd);
    }

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Unknown paths get a 404.
    void Route(const QString& path, const QByteArray& response)
    {
        m_routes[path] = {response, {}};
        m_holding.remove(path);
    }
    void Hold(const QString& path, const QByteArray& first, const QByteArray& rest = {})
    {
        m_routes[path] = {first, rest};
        m_holding.insert(path, true);
    }
    // Sends the rest on every held connection and closes it; later requests get it all.
    void Release()
    {
        for (size_t i = 0; i < m_held.size(); ++i) {
            SendAll(m_held[i], m_heldRest[i]);
            close(m_held[i]);
        }
        m_held.clear();
        m_heldRest.clear();
        m_holding.clear();
    }

    QString Url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
    }
    // The request line of every request served.
    const QStringList& Requests() const { return m_requests; }

private:
    struct Answer
    {
        QByteArray first;
        QByteArray rest;
    };

    static void SendAll(int fd, const QByteArray& bytes)
    {
        for (qsizetype sent = 0; sent < bytes.size();) {
            const ssize_t n = send(fd, bytes.constData() + sent,
                                   static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += n;
        }
    }

    void Serve()
    {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // The client sends its request as soon as it is connected.
        const timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        QByteArray request;
        char block[1024];
        while (!request.contains("\r\n\r\n")) {
            const ssize_t n = recv(fd, block, sizeof block, 0);
            if (n <= 0)
                break;
            request.append(block, n);
        }
        const QByteArray line = request.left(request.indexOf("\r\n"));
        m_requests << QString::fromLatin1(line);
        const QString path = QString::fromLatin1(line.split(' ').value(1));
        const auto route = m_routes.constFind(path);
        if (route == m_routes.constEnd()) {
            SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            close(fd);
            return;
        }
        SendAll(fd, route->first);
        if (m_holding.value(path)) {
            m_held.push_back(fd);
            m_heldRest.push_back(route->rest);
            return;
        }
        SendAll(fd, route->rest);
        close(fd);
    }

    int m_listenFd = -1;
    int m_port = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QHash<QString, Answer> m_routes;
    QHash<QString, bool> m_holding;
    std::vector<int> m_held;
    std::vector<QByteArray> m_heldRest;
    QStringList m_requests;
};

// A response with a Content-Length header (the body's own length unless told otherwise).
inline QByteArray HttpResponse(const QByteArray& status, const QByteArray& body,
                               qsizetype announcedLength = -1)
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " +
           QByteArray::number(announcedLength < 0 ? body.size() : announcedLength) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Pseudo-random bytes, so that a chunk missing or out of place shows in a comparison.
inline QByteArray Payload(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 2463534242u;
    for (qsizetype i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<char>(state & 0xff);
    }
    return bytes;
}
