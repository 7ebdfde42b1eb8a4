#pragma once

#include <QObject>
#include <initializer_list>
#include <memory>

class QSocketNotifier;

// Turns the given signals into a Qt signal on the thread that made the watcher: the
// handler only writes the number into a pipe, and a socket notifier reads it there.
class UnixSignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit UnixSignalWatcher(std::initializer_list<int> signalNumbers, QObject* parent = nullptr);
    ~UnixSignalWatcher() override;

Q_SIGNALS:
    void signalReceived(int signalNumber);

private:
    void readPipe();

    std::unique_ptr<QSocketNotifier> m_notifier;
};
