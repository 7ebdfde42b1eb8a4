// A week of session time as fast as it runs (a plain program): the real session engine on a
// clock moved by hand, against the protocol peer on loopback, one report span per step,
// with the relogin period the peer hands out and the clock's wrap on the way. Prints the
// resident memory at hour 1, day 1 and the last day, to see that it stays flat.
//
//   session-week [DAYS] [SPAN_MS]      # 7 days at 60000 ms unless given
#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DdnsCodec.h"
#include "ddns/DynamicDns.h"
#include "platform/Clock.h"
#include "tests/support/ManualClock.h"
#include "testserver/ProtocolPeer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Scans /proc/self/status for the line that begins with the field name and a colon; atol skips the
// spaces and stops at the kB unit, and -1 means the field was not found.
long StatusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return -1;
}

// Tallies what the peer logged: entries under command 0 count as heartbeats, those under CMD_LOGIN
// as logins.
struct Counts
{
    std::uint64_t heartbeats = 0;
    std::uint64_t logins = 0;
};

} // namespace

int main(int argc, char** argv)
{
    const long days = argc > 1 ? std::atol(argv[1]) : 7;
    const long span = argc > 2 ? std::atol(argv[2]) : 60000;
    if (argc > 3 || days <= 0 || days > 40 || span < 200 || span > 3600000) {
        std::fprintf(stderr, "usage: session-week [DAYS (1-40)] [SPAN_MS (200-3600000)]\n");
        return 2;
    }
    char pattern[] = "/tmp/session-week-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("session-week: mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    int result = 0;
    {
        ClientSettings settings((dir / "qelclient.dat").string());
        Logger log((dir / "qelclient.log").string());
        ManualClock clock;
        // The wrap falls on the third day.
        const std::uint32_t start = 0u - static_cast<std::uint32_t>(2 * 86400000 + 12345);
        clock.Set(start);
        ProtocolPeer peer;
        DynamicDns engine(settings, log, clock);
        if (!peer.Open("127.0.0.1") || !engine.Start()) {
            std::fprintf(stderr, "session-week: cannot open the peer or start the engine\n");
            return 1;
        }
        ProtocolPeer::Reply reply;
        reply.reportSpan = static_cast<int>(span);
        reply.reloginHours = 24;
        peer.SetReply(reply);

        Counts counts;
        // The engine acts on the clock's time; the peer answers until nothing more is said.
        const auto settle = [&] {
            engine.Flush();
            engine.Flush();
            while (peer.Poll() > 0) {
                counts.heartbeats += peer.Of(0).size();
                counts.logins += peer.Of(CMD_LOGIN).size();
                peer.ClearLog();
                engine.Flush();
                engine.Flush();
            }
        };

        LoginRequest request;
        request.userName = "bench.ddns";
        request.password = "bench";
        request.domains = {{"bench.example.net", ""}};
        engine.StartLogin({request, "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                           peer.MainPort(), peer.AssPort()});
        settle();

        // With the defaults this is 7 * 86400000 = 604800000 ms, walked in 10080 steps of 60000
        // ms.
        const std::uint64_t total = static_cast<std::uint64_t>(days) * 86400000u;
        const std::uint64_t marks[] = {3600000u, 86400000u, total};
        const char* names[] = {"hour 1", "day 1", nullptr};
        std::printf("session-week: %ld days at a report span of %ld ms, relogin every 24 h\n", days,
                    span);
        std::printf("%-8s %12s %12s %10s %8s %10s\n", "at", "VmRSS kB", "VmHWM kB", "heartbeats",
                    "logins", "wall s");
        const auto began = std::chrono::steady_clock::now();
        size_t mark = 0;
        for (std::uint64_t at = static_cast<std::uint64_t>(span); at <= total;
             at += static_cast<std::uint64_t>(span)) {
            // The sum is cut to 32 bits on purpose, so the clock wraps at step 172812345 as a real
            // millisecond counter would.
            clock.Set(start + static_cast<std::uint32_t>(at));
            settle();
            // A mark is printed on the last step at or before it, the step after which the next
            // one would pass it; with a 60000 ms span, hour 1 prints at 3600000 because 3600000 +
            // 60000 is past it. The while lets one long step print more than one mark.
            while (mark < 3 && at + static_cast<std::uint64_t>(span) > marks[mark]) {
                const double wall =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                // The last mark has no fixed name and is labelled with the day count.
                const std::string name = names[mark] ? names[mark] : "day " + std::to_string(days);
                std::printf("%-8s %12ld %12ld %10llu %8llu %10.2f\n", name.c_str(),
                            StatusKb("VmRSS"), StatusKb("VmHWM"),
                            static_cast<unsigned long long>(counts.heartbeats),
                            static_cast<unsigned long long>(counts.logins), wall);
                std::fflush(stdout);
                ++mark;
            }
        }
        SessionStatus status;
        engine.QueryStatus(status);
        // One heartbeat per step plus one, for example 604800000 / 60000 + 1 = 10081; logins must
        // be the first one plus one per 24-hour relogin, 8 for 7 days.
        const std::uint64_t expected = total / static_cast<std::uint64_t>(span) + 1;
        if (status.state != SessionState::Online || counts.heartbeats < expected ||
            counts.logins != static_cast<std::uint64_t>(days) + 1) {
            std::fprintf(stderr,
                         "session-week: the session did not keep up (state %d, %llu heartbeats "
                         "for %llu ticks, %llu logins)\n",
                         static_cast<int>(status.state),
                         static_cast<unsigned long long>(counts.heartbeats),
                         static_cast<unsigned long long>(expected),
                         static_cast<unsigned long long>(counts.logins));
            result = 1;
        }
        engine.Stop();
    }
    // The error_code overload keeps a failed removal from throwing, so the result still decides
    // the exit code.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return result;
}
