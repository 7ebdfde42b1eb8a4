#pragma once

#include "platform/LocalInterface.h"
#include "tools/CaptureRecordReader.h"
#include "tools/PacketSource.h"

#include <memory>
#include <string>
#include <sys/types.h>

// The packet monitor's capture through qelclient-capture, for a process that may not
// capture itself: the helper alone holds the capabilities and streams the packets through a
// pipe. Ends the helper when it goes.
class HelperPacketSource : public PacketSource
{
public:
    // The helper beside the executable, else in the installed libexec folder; empty when
    // neither is there.
    static std::string FindHelper();
    // The same for an executable in the folder.
    static std::string FindHelperFor(const std::string& executableDir);
    // Returns when the helper's capture is on; nothing and the helper's reason in error when
    // it cannot capture.
    static std::unique_ptr<PacketSource> Open(const LocalInterface& where,
                                              const std::string& helper, std::string& error);
    ~HelperPacketSource() override;
    HelperPacketSource(const HelperPacketSource&) = delete;
    HelperPacketSource& operator=(const HelperPacketSource&) = delete;

    bool Dispatch(int timeoutMs, const Sink& sink, std::string& error) override;
    Counters Statistics() override { return m_counters; }

private:
    HelperPacketSource(pid_t pid, int out, int err);
    // Reads what the pipe holds; false at its end or on a broken stream.
    bool ReadSome(std::string& error);
    bool TakeRecords(const Sink* sink, std::string& error);
    std::string HelperEnded();
    // Sends the signal (0: none) and waits for the helper's end; its wait status.
    int Reap(int signal);
    void Stop();

    pid_t m_pid;
    int m_out;
    int m_err;
    int m_linkType = -1;
    CaptureRecordReader m_reader;
    Counters m_counters;
};
