#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>

// One ICMP echo probe per time-to-live, and the decoding of the answer. Through a raw socket
// where the user may open one, otherwise through the kernel's ICMP datagram socket
// (net.ipv4.ping_group_range), which hands the routers' answers back on its error queue.
class RouteTracer
{
public:
    static constexpr std::size_t kProbeSize = 44;
    static constexpr std::size_t kBufferSize = 1024;
    static constexpr int kTimeoutMs = 5000;

    RouteTracer();
    ~RouteTracer();
    RouteTracer(const RouteTracer&) = delete;
    RouteTracer& operator=(const RouteTracer&) = delete;

    // False with ErrorText() to show in a message box.
    bool Open();
    bool SetTtl(int ttl);
    bool SendProbe(const std::string& target);
    bool ReceiveAnswer();
    void Close();

    // Set while the window closes: a receive wait ends early and fails without a text.
    void SetAbort(const std::atomic<bool>* abort) { m_abort = abort; }

    const std::string& ErrorText() const { return m_error; }
    const std::string& Detail() const { return m_detail; }
    const std::string& State() const { return m_state; }
    const std::string& HopAddress() const { return m_hopAddress; }
    bool Continue() const { return m_continue; }

    // An answer to the probe, from either socket.
    struct Answer
    {
        std::uint8_t type = 0;
        in_addr source{};
        // As the raw socket reads it: IP header included.
        std::size_t size = 0;
        std::uint32_t sentTick = 0;
    };

    // Sets the hop's result from an answer, the same for both sockets.
    void Take(const Answer& answer);

    static std::array<std::uint8_t, kProbeSize>
    BuildProbe(std::uint16_t identifier, std::uint32_t sendTick, std::uint16_t sequence = 0);
    static std::uint16_t Checksum(const std::uint8_t* data, std::size_t size);
    // The ICMP type of a received datagram (IP header first) when it answers the probe
    // with this identifier sent to target: an echo reply to it from the target itself, or
    // an error message quoting it.
    static std::optional<std::uint8_t> MatchAnswer(const std::uint8_t* data, std::size_t size,
                                                   std::uint16_t identifier, in_addr target);
    // The answer in a datagram read from the raw socket from source. An echo reply counts
    // only with the send tick it echoes.
    static std::optional<Answer> MatchRawAnswer(const std::uint8_t* data, std::size_t size,
                                                std::uint16_t identifier, in_addr target,
                                                in_addr source);
    // The same for the datagram socket, which reads no IP header and stands its own
    // identifier (its port, as getsockname gives it) in the probe. An echo reply, read
    // with recvmsg and IP_RECVOPTS, counts from the target itself only.
    static std::optional<Answer> MatchDatagramReply(const msghdr& message, std::size_t size,
                                                    std::uint16_t identifier,
                                                    std::uint16_t sequence, in_addr target);
    // A router's answer read from the datagram socket's error queue (IP_RECVERR): an ICMP
    // error whose quoted echo request is this probe; the offender is its source.
    static std::optional<Answer> MatchQueuedError(const msghdr& message, std::size_t size,
                                                  std::uint16_t identifier, std::uint16_t sequence);

private:
    enum class Read
    {
        kNone,
        kAnswer,
        kFailed,
    };

    Read ReadRaw(Answer& answer);
    Read ReadDatagram(Answer& answer);
    // Drops what the error queue still holds of earlier probes, and the pending error with
    // it, which would otherwise fail the next send.
    void DropQueuedErrors();

    std::array<std::uint8_t, kBufferSize> m_receive{};
    std::array<std::uint8_t, kBufferSize> m_send{};
    int m_socket = -1;
    std::string m_detail;
    std::string m_state;
    sockaddr_in m_peer{};
    bool m_continue = true;
    std::string m_hopAddress;
    std::string m_error;
    std::uint16_t m_identifier = 0;
    bool m_datagram = false;
    // The datagram socket's: the identifier the kernel stands in, and the probe's number.
    std::uint16_t m_port = 0;
    std::uint16_t m_sequence = 0;
    const std::atomic<bool>* m_abort = nullptr;
};

// One listed hop of a trace.
struct TraceHop
{
    int number = 0;
    std::string address;
    std::string state;
    std::string detail;
};

struct TraceCallbacks
{
    std::function<void(const TraceHop&)> hop;
    // A socket or TTL failure, for a message box; it ends the trace.
    std::function<void(const std::string&)> error;
};

// Traces hop by hop until an answer ends it, maxHops is reached, stop is found set (it is
// cleared then; checked after each hop) or abort is set.
void RunRouteTrace(const std::string& target, int maxHops, std::atomic<bool>& stop,
                   const std::atomic<bool>* abort, const TraceCallbacks& callbacks);
