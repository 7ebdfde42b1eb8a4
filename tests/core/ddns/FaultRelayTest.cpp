// The relay itself: it does what its rates say, counts it, and a seed replays a run.
#include "tests/support/FaultRelay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using test::FaultRelay;

// A UDP socket bound to a loopback port that the system picks, read back with getsockname; copying
// is deleted because the destructor closes the descriptor.
class Socket
{
public:
    Socket()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
        m_port = ntohs(local.sin_port);
    }
    ~Socket() { close(m_fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Port() const { return m_port; }
    void SendTo(const std::string& bytes, int port)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Whatever has arrived, with the sender's port of the last one.
    std::vector<std::string> Drain(int* fromPort = nullptr)
    {
        std::vector<std::string> got;
        char buffer[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            // MSG_DONTWAIT makes recvfrom fail instead of waiting once nothing is queued, and that
            // failure ends the loop.
            const ssize_t n = recvfrom(m_fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0)
                return got;
            got.emplace_back(buffer, static_cast<size_t>(n));
            if (fromPort)
                *fromPort = ntohs(from.sin_port);
        }
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

struct Traffic
{
    std::vector<std::string> atServer;
    std::vector<std::string> atClient;
    size_t answered = 0;
    // counts is indexed by direction, then by kind, copied from the relay after the run.
    std::array<std::array<std::uint64_t, FaultRelay::kKinds>, FaultRelay::kDirections> counts{};
};

// 400 numbered datagrams each way through a relay with every fault on, pumped by hand.
Traffic Through(std::uint32_t seed)
{
    Socket client, serverMain, serverSecond;
    FaultRelay relay(seed);
    EXPECT_TRUE(relay.Open("127.0.0.1", serverMain.Port(), serverSecond.Port()));
    FaultRelay::Faults faults;
    faults.loss = 0.2;
    faults.duplicate = 0.2;
    faults.reorder = 0.2;
    faults.truncate = 0.1;
    faults.flip = 0.1;
    relay.SetFaults(faults);

    Traffic run;
    int upstreamPort = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string bytes = "datagram " + std::to_string(i);
        // Odd numbers go to the relay's second port and even ones to its main port, so both server
        // paths carry traffic.
        client.SendTo(bytes, i % 2 ? relay.SecondPort() : relay.MainPort());
        // Pump(0) moves what is ready without waiting: this pass carries client datagrams to the
        // servers, the next carries answers back.
        relay.Pump(0);
        for (Socket* server : {&serverMain, &serverSecond})
            for (auto& got : server->Drain(&upstreamPort)) {
                run.atServer.push_back((server == &serverMain ? "main " : "second ") + got);
                // Every datagram a server gets, duplicates and damaged ones included, gets one
                // answer sent to the relay port it came from, so answered is what the relay should
                // receive from the servers.
                server->SendTo("answer " + std::to_string(i), upstreamPort);
                ++run.answered;
            }
        relay.Pump(0);
        for (auto& got : client.Drain())
            run.atClient.push_back(std::move(got));
    }
    // What is held back goes after its time.
    for (int i = 0; i < 100 && relay.Pending(); ++i)
        relay.Pump(10);
    for (Socket* server : {&serverMain, &serverSecond})
        for (auto& got : server->Drain())
            run.atServer.push_back((server == &serverMain ? "main " : "second ") + got);
    for (auto& got : client.Drain())
        run.atClient.push_back(std::move(got));
    // Counters are read after the relay has nothing left pending, so they cover the whole run.
    for (int d = 0; d < FaultRelay::kDirections; ++d)
        for (int k = 0; k < FaultRelay::kKinds; ++k)
            run.counts[d][k] = relay.Count(static_cast<FaultRelay::Direction>(d),
                                           static_cast<FaultRelay::Kind>(k));
    return run;
}

TEST(FaultRelayTest, DoesWhatItsRatesSayAndReplaysFromItsSeed)
{
    const Traffic first = Through(7);
    const Traffic again = Through(7);
    const Traffic other = Through(8);
    // The same seed gives identical traffic at both ends; another seed changes what reaches the
    // servers.
    EXPECT_EQ(first.atServer, again.atServer);
    EXPECT_EQ(first.atClient, again.atClient);
    EXPECT_NE(first.atServer, other.atServer);

    const auto& up = first.counts[FaultRelay::kToServer];
    EXPECT_EQ(up[FaultRelay::kReceived], 400u);
    // Each rate within a wide band around its share.
    for (auto [kind, low, high] :
         {std::tuple{FaultRelay::kLost, 50, 120}, std::tuple{FaultRelay::kDuplicated, 40, 100},
          std::tuple{FaultRelay::kTruncated, 15, 60}, std::tuple{FaultRelay::kFlipped, 15, 60}}) {
        // With 400 datagrams, a loss rate of 0.2 gives about 80, inside 50 to 120, and rates of
        // 0.1 give about 40, inside 15 to 60.
        EXPECT_GE(up[kind], static_cast<std::uint64_t>(low)) << kind;
        EXPECT_LE(up[kind], static_cast<std::uint64_t>(high)) << kind;
    }
    EXPECT_GT(up[FaultRelay::kReordered], 10u);
    // Each received datagram is forwarded once unless lost, plus once more per duplicate: for
    // example 400 - 80 + 64 = 384.
    EXPECT_EQ(up[FaultRelay::kForwarded],
              up[FaultRelay::kReceived] - up[FaultRelay::kLost] + up[FaultRelay::kDuplicated]);
    // Every forwarded datagram reached a server socket, the held-back ones included, since they
    // were drained after the final pumps.
    EXPECT_EQ(first.atServer.size(), up[FaultRelay::kForwarded]);
    // Answers go back through the relay, from its port that matches the server's.
    const auto& down = first.counts[FaultRelay::kToClient];
    EXPECT_EQ(down[FaultRelay::kReceived], first.answered);
    EXPECT_EQ(first.atClient.size(), down[FaultRelay::kForwarded]);

    // Something arrives out of order, and something arrives cut short.
    int last = -1, late = 0, cut = 0;
    for (const auto& got : first.atServer) {
        int number = 0;
        // %*s skips the main or second prefix; text that no longer has the datagram-number shape
        // counts as cut, and late counts numbers below the highest seen so far.
        if (std::sscanf(got.c_str(), "%*s datagram %d", &number) != 1) {
            ++cut;
            continue;
        }
        late += number < last;
        last = std::max(last, number);
    }
    EXPECT_GT(late, 0);
    EXPECT_GT(cut, 0);
}

TEST(FaultRelayTest, RunsOnItsOwnThreadAndStopsCleanly)
{
    Socket client, serverMain, serverSecond;
    FaultRelay relay(1);
    ASSERT_TRUE(relay.Open("127.0.0.1", serverMain.Port(), serverSecond.Port()));
    FaultRelay::Faults delay;
    // A delay rate of 1 holds every datagram for 20 ms.
    delay.delay = 1;
    delay.delayMs = 20;
    relay.SetFaults(delay);
    // Start pumps on the relay's own thread, so this test only sends and waits.
    relay.Start();
    client.SendTo("ping", relay.SecondPort());
    pollfd fd{-1, POLLIN, 0};
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.empty() && std::chrono::steady_clock::now() < deadline) {
        // poll with no descriptors is a 5 ms sleep between drains, bounded by the 5 s deadline.
        poll(&fd, 0, 5);
        got = serverSecond.Drain();
    }
    relay.Stop();
    EXPECT_EQ(got, std::vector<std::string>{"ping"});
    // Read after Stop: the one ping was delayed once.
    EXPECT_EQ(relay.Count(FaultRelay::kToServer, FaultRelay::kDelayed), 1u);
}

} // namespace
