/*
 * Relays UDP datagrams between clients and a server's two ports while injecting faults. Open binds
 * the two listening sockets and an eventfd. Pump polls them; Receive drains each readable socket
 * and picks the socket a datagram leaves from and where it goes; Admit applies that direction's
 * faults and queues it by due time or holds it back; SendDue then sends what is due. m_lock guards
 * the queue, held slots, faults and random engine between the test thread and the thread Start
 * runs, and Stop writes the eventfd so a blocked poll returns and the loop sees m_stop.
 */
#include "tests/support/FaultRelay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

namespace {

sockaddr_in Ipv4(const std::string& address, int port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &in.sin_addr);
    return in;
}

// Only address and port are compared, the parts that tell one UDP peer from another here.
bool Same(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back into port. The
// socket is non-blocking so Receive can read until recvfrom fails. On failure the socket is closed
// and -1 returned.
int BoundSocket(const std::string& address, int& port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local = Ipv4(address, 0);
    socklen_t length = sizeof local;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(local.sin_port);
    return fd;
}

} // namespace

// Every random draw comes from m_random, so the same seed with the same arrivals repeats the same
// faults.
FaultRelay::FaultRelay(std::uint32_t seed) : m_random(seed) {}

FaultRelay::~FaultRelay()
{
    // Stopping first means the thread no longer polls these descriptors when they are closed.
    Stop();
    for (int fd : m_listen)
        if (fd >= 0)
            close(fd);
    for (const Upstream& upstream : m_upstreams)
        close(upstream.fd);
    if (m_wake >= 0)
        close(m_wake);
}

bool FaultRelay::Open(const std::string& address, int serverMainPort, int serverSecondPort)
{
    m_address = address;
    m_server = {Ipv4("127.0.0.1", serverMainPort), Ipv4("127.0.0.1", serverSecondPort)};
    for (int i = 0; i < 2; ++i) {
        m_listen[i] = BoundSocket(address, m_ports[i]);
        if (m_listen[i] < 0)
            return false;
    }
    // Stop writes this eventfd to cut short a poll in progress.
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_wake >= 0;
}

void FaultRelay::SetFaults(Direction direction, const Faults& faults)
{
    std::lock_guard guard(m_lock);
    m_faults[direction] = faults;
}

void FaultRelay::SetFaults(const Faults& both)
{
    SetFaults(kToServer, both);
    SetFaults(kToClient, both);
}

bool FaultRelay::Chance(double rate)
{
    // A rate of 0 or less makes no draw. A rate of 1 always hits, since the draw is below 1.
    return rate > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(m_random) < rate;
}

std::uint32_t FaultRelay::Uniform(std::uint32_t below)
{
    // Below 0 or 1 gives 0 without a draw; below 4 gives 0 to 3.
    return below <= 1 ? 0 : std::uniform_int_distribution<std::uint32_t>(0, below - 1)(m_random);
}

FaultRelay::Upstream* FaultRelay::UpstreamFor(const sockaddr_in& client)
{
    for (Upstream& upstream : m_upstreams)
        if (Same(upstream.client, client))
            return &upstream;
    // A bound on what a stray sender can make the relay open.
    if (m_upstreams.size() >= kMaxClients)
        return nullptr;
    int port = 0;
    Upstream upstream;
    upstream.fd = BoundSocket("127.0.0.1", port);
    upstream.client = client;
    if (upstream.fd < 0)
        return nullptr;
    m_upstreams.push_back(upstream);
    return &m_upstreams.back();
}

int FaultRelay::Pump(int timeoutMs)
{
    std::vector<pollfd> fds;
    int waitMs = timeoutMs;
    {
        std::lock_guard guard(m_lock);
        // The order matters to the loop below: the eventfd first, then the main and second
        // listening sockets, then the upstreams.
        fds.push_back({m_wake, POLLIN, 0});
        for (int fd : m_listen)
            fds.push_back({fd, POLLIN, 0});
        for (const Upstream& upstream : m_upstreams)
            fds.push_back({upstream.fd, POLLIN, 0});
        // The earliest due datagram bounds the wait.
        TimePoint next = TimePoint::max();
        if (!m_queue.empty())
            next = m_queue.begin()->first.first;
        for (const auto& held : m_held)
            if (held)
                next = std::min(next, held->due);
        // Example: next due in 30.4 ms truncates to 30, plus 1 gives 31, so poll does not wake
        // just before it is due. A time already past gives a negative count, clamped to 0.
        if (next != TimePoint::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  next - std::chrono::steady_clock::now())
                                  .count() +
                              1;
            waitMs = static_cast<int>(std::clamp<long long>(left, 0, timeoutMs));
        }
    }
    // Poll runs without the lock, so SetFaults and Pending are not blocked while it waits.
    poll(fds.data(), fds.size(), waitMs);
    // Reading the eventfd clears it, so the next poll does not return at once.
    if (fds[0].revents & POLLIN) {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t n = read(m_wake, &value, sizeof value);
    }

    std::lock_guard guard(m_lock);
    // The result is datagrams received plus forwarded during this call only. One datagram received
    // and sent on counts 2; one lost counts 1.
    const auto before = Count(kToServer, kReceived) + Count(kToClient, kReceived) +
                        Count(kToServer, kForwarded) + Count(kToClient, kForwarded);
    for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN))
            continue;
        // Index 1 is the main listening socket and 2 the second; these become listenIndex 0 and 1.
        if (i <= 2)
            Receive(fds[i].fd, kToServer, static_cast<int>(i - 1));
        else
            Receive(fds[i].fd, kToClient, -1);
    }
    SendDue();
    const auto after = Count(kToServer, kReceived) + Count(kToClient, kReceived) +
                       Count(kToServer, kForwarded) + Count(kToClient, kForwarded);
    return static_cast<int>(after - before);
}

void FaultRelay::Receive(int fd, Direction direction, int listenIndex)
{
    // 65536 bytes holds any UDP payload, so nothing is cut by the read itself.
    char buffer[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            return;
        Datagram datagram;
        datagram.direction = direction;
        datagram.bytes.assign(buffer, static_cast<size_t>(n));
        // Toward the server a datagram leaves from its client's own upstream, so both server ports
        // see one sender per client, and it goes to the server port matching the listening socket
        // it came in on.
        if (direction == kToServer) {
            const Upstream* upstream = UpstreamFor(from);
            if (!upstream)
                continue;
            datagram.fd = upstream->fd;
            datagram.to = m_server[listenIndex];
        } else {
            // Toward a client the upstream is the one owning the socket it arrived on.
            const Upstream* upstream = nullptr;
            for (const Upstream& u : m_upstreams)
                if (u.fd == fd)
                    upstream = &u;
            // Only the server speaks to the upstream side; its second port answers from the
            // relay's second port.
            if (!upstream || from.sin_addr.s_addr != m_server[0].sin_addr.s_addr ||
                (from.sin_port != m_server[0].sin_port && from.sin_port != m_server[1].sin_port))
                continue;
            // The reply leaves from the listening socket that matches the server port it came
            // from, so the client hears it from the port it addressed.
            datagram.fd = from.sin_port == m_server[1].sin_port ? m_listen[1] : m_listen[0];
            datagram.to = upstream->client;
        }
        // Only datagrams that passed the checks above count as received.
        ++m_counts[direction][kReceived];
        Admit(std::move(datagram));
    }
}

void FaultRelay::Admit(Datagram datagram)
{
    const Faults& faults = m_faults[datagram.direction];
    auto& counts = m_counts[datagram.direction];
    // A lost datagram ends here; no other fault is drawn for it.
    if (Chance(faults.loss)) {
        ++counts[kLost];
        return;
    }
    // Truncation comes before flips, so flips land inside what is left, and a datagram cut to
    // empty gets none.
    if (!datagram.bytes.empty() && Chance(faults.truncate)) {
        // Uniform(size) yields 0 to size-1, so the result is always shorter: 10 bytes become 0 to
        // 9.
        datagram.bytes.resize(Uniform(static_cast<std::uint32_t>(datagram.bytes.size())));
        ++counts[kTruncated];
    }
    if (!datagram.bytes.empty() && Chance(faults.flip)) {
        // One to three flips; the same bit can be picked twice and flip back. Bit 13 touches byte
        // 1 with mask 1<<5.
        for (std::uint32_t flips = 1 + Uniform(3); flips > 0; --flips) {
            const std::uint32_t bit =
                Uniform(static_cast<std::uint32_t>(datagram.bytes.size() * 8));
            datagram.bytes[bit / 8] = static_cast<char>(datagram.bytes[bit / 8] ^ (1 << (bit % 8)));
        }
        ++counts[kFlipped];
    }
    const auto now = std::chrono::steady_clock::now();
    // Delay is delayMs plus 0 to jitterMs: with 100 and 20 it is 100 to 120 ms after now.
    const auto later = [&] {
        ++counts[kDelayed];
        return now + std::chrono::milliseconds(faults.delayMs + Uniform(faults.jitterMs + 1));
    };
    datagram.due = Chance(faults.delay) ? later() : now;
    // The copy draws its own delay, so it may go before or after the original, and it takes an
    // order number first.
    if (Chance(faults.duplicate)) {
        Datagram copy = datagram;
        copy.due = Chance(faults.delay) ? later() : now;
        copy.order = m_order++;
        m_queue.emplace(std::make_pair(copy.due, copy.order), std::move(copy));
        ++counts[kDuplicated];
    }
    datagram.order = m_order++;
    // Only one datagram per direction is held; while it waits, others go to the queue. Holding
    // replaces any delay with holdMs.
    if (!m_held[datagram.direction] && Chance(faults.reorder)) {
        datagram.due = now + std::chrono::milliseconds(faults.holdMs);
        m_held[datagram.direction] = std::move(datagram);
        ++counts[kReordered];
        return;
    }
    // Keyed by due time then order, so datagrams due together leave in arrival order.
    m_queue.emplace(std::make_pair(datagram.due, datagram.order), std::move(datagram));
}

int FaultRelay::SendDue()
{
    int sent = 0;
    const auto now = std::chrono::steady_clock::now();
    while (!m_queue.empty() && m_queue.begin()->first.first <= now) {
        const Datagram datagram = std::move(m_queue.begin()->second);
        m_queue.erase(m_queue.begin());
        Send(datagram);
        ++sent;
        // The one held back goes right after the next of its direction.
        if (auto& held = m_held[datagram.direction]) {
            Send(*held);
            held.reset();
            ++sent;
        }
    }
    // A held datagram whose holdMs ran out with nothing following it goes anyway.
    for (auto& held : m_held) {
        if (held && held->due <= now) {
            Send(*held);
            held.reset();
            ++sent;
        }
    }
    return sent;
}

void FaultRelay::Send(const Datagram& datagram)
{
    sendto(datagram.fd, datagram.bytes.data(), datagram.bytes.size(), 0,
           reinterpret_cast<const sockaddr*>(&datagram.to), sizeof datagram.to);
    ++m_counts[datagram.direction][kForwarded];
}

bool FaultRelay::Pending() const
{
    std::lock_guard guard(m_lock);
    return !m_queue.empty() || m_held[0] || m_held[1];
}

void FaultRelay::Start()
{
    // A second Start while the thread runs does nothing.
    if (m_thread.joinable())
        return;
    m_stop = false;
    m_thread = std::thread([this] {
        // The 50 ms ceiling bounds each wait, so m_stop is checked at least that often.
        while (!m_stop)
            Pump(50);
    });
}

void FaultRelay::Stop()
{
    if (!m_thread.joinable())
        return;
    m_stop = true;
    const std::uint64_t one = 1;
    // The eventfd write wakes poll at once, so join does not wait out the timeout.
    [[maybe_unused]] const ssize_t n = write(m_wake, &one, sizeof one);
    m_thread.join();
}

std::optional<int> FaultRelay::ClientPort() const
{
    std::lock_guard guard(m_lock);
    if (m_upstreams.empty())
        return std::nullopt;
    // Upstreams are never removed, so the front one is the first client heard.
    return ntohs(m_upstreams.front().client.sin_port);
}

std::uint64_t FaultRelay::Count(Direction direction, Kind kind) const
{
    // Counts are atomic, so they can be read without m_lock.
    return m_counts[direction][kind].load();
}

std::string FaultRelay::Summary() const
{
    // These names must stay in the order of Kind; Summary prints lines such as "to server:
    // received 3 forwarded 2 lost 1 ...".
    static constexpr const char* kNames[kKinds] = {"received",   "forwarded", "lost",
                                                   "duplicated", "reordered", "delayed",
                                                   "truncated",  "flipped"};
    std::ostringstream text;
    for (int d = 0; d < kDirections; ++d) {
        text << (d == kToServer ? "to server:" : "to client:");
        for (int k = 0; k < kKinds; ++k)
            text << ' ' << kNames[k] << ' '
                 << Count(static_cast<Direction>(d), static_cast<Kind>(k));
        text << '\n';
    }
    return text.str();
}

} // namespace test
