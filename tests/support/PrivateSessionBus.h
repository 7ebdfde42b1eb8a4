/*
 * Runs a dbus-daemon of the test's own, listening on a socket in a temporary folder under a policy
 * that lets any name be owned, and keeps the bus address it prints. The constructor writes the
 * configuration, starts the daemon without forking and waits for its first output line. The
 * destructor stops the daemon before the members are destroyed, so the folder holding the socket
 * is removed only after the daemon has ended.
 */
#pragma once

#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

namespace test {

// A session bus of the test's own: dbus-daemon on a socket in a fresh folder, with a
// configuration that lets every connection own any name. Gone with the object.
class PrivateSessionBus
{
public:
    PrivateSessionBus()
    {
        const std::string config = m_dir.File("session.conf");
        WriteFile(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                          "Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig>\n"
                          "  <type>session</type>\n"
                          "  <listen>unix:dir=" +
                              m_dir.Path() +
                              "</listen>\n"
                              "  <auth>EXTERNAL</auth>\n"
                              "  <policy context=\"default\">\n"
                              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              "    <allow eavesdrop=\"true\"/>\n"
                              "    <allow own=\"*\"/>\n"
                              "  </policy>\n"
                              "</busconfig>\n");
        m_daemon = std::make_unique<QProcess>();
        m_daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon->start(QStringLiteral("dbus-daemon"),
                        {QStringLiteral("--config-file=") + QString::fromStdString(config),
                         QStringLiteral("--print-address"), QStringLiteral("--nofork")});
        if (!m_daemon->waitForStarted(5000))
            return;
        // Waits until a whole line is buffered, or until a five-second wait ends with no new
        // output; a daemon that printed nothing leaves the address empty.
        while (!m_daemon->canReadLine() && m_daemon->waitForReadyRead(5000)) {
        }
        m_address = QString::fromUtf8(m_daemon->readLine()).trimmed();
    }
    ~PrivateSessionBus()
    {
        // Terminates first and kills only after five seconds, so a daemon that ignores the signal
        // cannot hang the test.
        if (m_daemon->state() != QProcess::NotRunning) {
            m_daemon->terminate();
            if (!m_daemon->waitForFinished(5000))
                m_daemon->kill();
        }
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Empty when the daemon did not come up.
    const QString& Address() const { return m_address; }

private:
    TempDir m_dir;
    std::unique_ptr<QProcess> m_daemon;
    QString m_address;
};

} // namespace test
