#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace test {

// A bad network on loopback between a client and a server's two ports. The client is
// pointed at the relay's main and second port; each client address gets an upstream socket
// of its own (as a NAT would give it), so the server sees one sender for both ports. Each
// direction loses, duplicates, reorders, delays, truncates and flips bits at its own rates,
// all drawn from one seed, so a failing run replays. Pumped by the test, or on its own
// thread.
class FaultRelay
{
public:
    enum Direction
    {
        kToServer,
        kToClient,
        kDirections
    };
    enum Kind
    {
        kReceived,
        kForwarded, // sent on, copies included
        kLost,
        kDuplicated,
        kReordered,
        kDelayed,
        kTruncated,
        kFlipped,
        kKinds
    };

    // Rates are chances per datagram, 0 to 1.
    struct Faults
    {
        double loss = 0;
        double duplicate = 0;
        double reorder = 0; // held back until the next one has gone, or holdMs at most
        double delay = 0;
        double truncate = 0; // cut to a shorter length, maybe empty
        double flip = 0;     // one to three bits flipped
        std::uint32_t delayMs = 0;
        std::uint32_t jitterMs = 0;
        std::uint32_t holdMs = 200;
    };

    explicit FaultRelay(std::uint32_t seed);
    ~FaultRelay();
    FaultRelay(const FaultRelay&) = delete;
    FaultRelay& operator=(const FaultRelay&) = delete;

    // Listens on address (a loopback IPv4 address) and forwards to the server's ports there.
    bool Open(const std::string& address, int serverMainPort, int serverSecondPort);
    const std::string& Address() const { return m_address; }
    int MainPort() const { return m_ports[0]; }
    int SecondPort() const { return m_ports[1]; }

    void SetFaults(Direction direction, const Faults& faults);
    void SetFaults(const Faults& both);

    // Moves what has arrived and what is due, waiting up to timeoutMs for something to do.
    // Returns the number of datagrams received and sent.
    int Pump(int timeoutMs = 0);
    // Whether datagrams wait in the relay (delayed or held back).
    bool Pending() const;
    // Runs Pump on a thread of its own until Stop.
    void Start();
    void Stop();

    // The port of the first client heard, to aim at it from elsewhere.
    std::optional<int> ClientPort() const;

    std::uint64_t Count(Direction direction, Kind kind) const;
    // One line per direction, to print with a failing scenario.
    std::string Summary() const;

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Datagram
    {
        Direction direction;
        int fd;         // sent from
        sockaddr_in to; // sent to
        std::string bytes;
        TimePoint due;
        std::uint64_t order; // ties keep arrival order
    };
    struct Upstream
    {
        int fd = -1;
        sockaddr_in client{};
    };

    void Receive(int fd, Direction direction, int listenIndex);
    void Admit(Datagram datagram);
    void Send(const Datagram& datagram);
    int SendDue();
    bool Chance(double rate);
    std::uint32_t Uniform(std::uint32_t below);
    Upstream* UpstreamFor(const sockaddr_in& client);

    static constexpr size_t kMaxClients = 64;

    std::string m_address;
    std::array<int, 2> m_listen{-1, -1}; // main, second
    std::array<int, 2> m_ports{0, 0};
    std::array<sockaddr_in, 2> m_server{};
    std::vector<Upstream> m_upstreams;
    int m_wake = -1;

    mutable std::mutex m_lock;
    std::array<Faults, kDirections> m_faults;
    std::mt19937 m_random;
    std::multimap<std::pair<TimePoint, std::uint64_t>, Datagram> m_queue;
    std::array<std::optional<Datagram>, kDirections> m_held;
    std::uint64_t m_order = 0;
    std::array<std::array<std::atomic<std::uint64_t>, kKinds>, kDirections> m_counts{};

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace test
