// qeld-load: many client sessions against one qeld on loopback, for bench/qeld-bench (a
// plain program). The sessions share a few hundred UDP sockets, each bound to its own
// address in 127.0.0.0/8; account bench<a> (password "pw-" and the name, domain
// host<a>.ZONE, as qeld-seed makes them) logs in from several of those sockets.
//
// Phases: (a) every session logs in, a window of requests in flight, unanswered ones sent
// again; sessions heartbeat from their login on. (b) A steady window of heartbeats at the
// report span, each session at its own phase, timing every acknowledgement. (c) Optionally
// a login storm: K accounts log in again at once (handing back their key, as a restarted
// client does) while the heartbeats go on. (d) Optionally a last window while the caller
// loads qeld's DNS: "dns window starts" on stderr marks its beginning.
//
// An acknowledgement carries nothing but its command, and qeld answers the datagrams of
// one socket in the order they came, so acknowledgements are matched to heartbeats by
// socket and order. A heartbeat dropped on the way (a full receive buffer) would pair later
// acknowledgements with earlier heartbeats, so between windows the heartbeats pause until
// every one is answered or the ack timeout has passed: each window starts in step. What is
// unanswered then counts as lost; an acknowledgement later than the timeout counts as late.
// Figures only; nothing passes or fails on a number.
#include "ddns/DdnsCodec.h"
#include "ddns/LoginReply.h"
#include "ddns/ServerCodec.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Datagrams per sendmmsg or recvmmsg call. It is also the row count of Receive's static buffers.
constexpr int kBatch = 64;
// A datagram longer than this arrives flagged MSG_TRUNC, and Receive skips it.
constexpr size_t kReceiveSize = 4096;
// Nanoseconds per millisecond. Every time in Load is held in nanoseconds.
constexpr std::int64_t kMs = 1000000;

// Defaults that main overrides flag by flag. stormTimeoutS and loginStallS have no flag, so they
// always keep these values.
struct Options
{
    std::string server = "127.0.0.1";
    int mainPort = 9994;
    int secondPort = 9993;
    int sessions = 100000;
    int accounts = 10000;
    int sockets = 256;
    std::string zone = "bench.example.test";
    int durationS = 60;
    int storm = 0;
    int dnsWindowS = 0;
    int pid = 0;
    // Caps logins released from the pending queue during phase (a). Storm logins are sent directly
    // and ignore it.
    int window = 32;
    int retryMs = 5000;
    int stormRetryMs = 3000; // the client's own first interval
    int ackTimeoutMs = 5000;
    // 0 means the span is taken from the first accepted login reply's reportSpan.
    int spanMs = 0;
    int tickMs = 2;
    int stormTimeoutS = 300;
    int loginStallS = 120;
};

const char* kUsage =
    "usage: qeld-load [options]\n"
    "  --server ADDR         qeld's address (default 127.0.0.1)\n"
    "  --main-port P         login port (default 9994)\n"
    "  --second-port Q       heartbeat port (default 9993)\n"
    "  --sessions N          sessions (default 100000)\n"
    "  --accounts A          accounts bench0 ... bench<A-1> (default 10000)\n"
    "  --sockets S           source sockets, each on its own 127.x.y.z (default 256)\n"
    "  --zone ZONE           the accounts' domains are host<a>.ZONE\n"
    "  --duration SEC        steady heartbeat window (default 60)\n"
    "  --storm K             accounts that log in again at once afterwards (default 0)\n"
    "  --dns-window SEC      a last window while the caller loads the DNS (default 0)\n"
    "  --pid PID             qeld's process: print its CPU use and memory\n"
    "  --window W            logins in flight while logging in (default 32)\n"
    "  --retry-ms MS         an unanswered login is sent again after this, or after\n"
    "                        three windows' worth of logins at the going rate (default 5000)\n"
    "  --storm-retry-ms MS   the same in the storm (default 3000, as the client)\n"
    "  --ack-timeout-ms MS   a later acknowledgement counts as lost (default 5000)\n"
    "  --span-ms MS          heartbeat span (default: what the login reply says)\n"
    "  --tick-ms MS          how often due heartbeats go out in a batch (default 2)\n";

// Accepts only when from_chars consumes the whole text as a decimal int of at least low. For
// example, "12x", "", an overflow, or "-1" with low 0 all fail, and value is left unchanged on
// failure.
bool Number(const char* text, int low, int& value)
{
    const char* end = text + std::strlen(text);
    int parsed = 0;
    const auto [at, ec] = std::from_chars(text, end, parsed);
    if (ec != std::errc() || at != end || parsed < low)
        return false;
    value = parsed;
    return true;
}

// CLOCK_REALTIME is used because SO_TIMESTAMPNS stamps come from that clock. This lets send times
// and the kernel's receive times be subtracted directly.
std::int64_t RealNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The kernel's receive time (the same clock as RealNs), or now when none came.
std::int64_t ReceivedNs(msghdr& header)
{
    // Receive gives each message its own control buffer, so the walk sees only that datagram's
    // ancillary data.
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
        }
    }
    // Falling back to now makes the measured latency include the time until this call.
    return RealNs();
}

double SecondsOf(std::int64_t ns)
{
    return static_cast<double>(ns) / 1e9;
}

// A point-in-time reading of qeld's /proc figures. BeginWindow and EndWindow subtract two readings
// to get a window's figures.
struct ProcessSample
{
    bool valid = false;
    std::int64_t ticks = 0; // utime + stime
    long rssKb = 0;
    long hwmKb = 0;
    std::int64_t atNs = 0;
    // The main thread (qeld's UDP loop): on a CPU, and runnable but waiting for one.
    std::int64_t mainRunNs = 0;
    std::int64_t mainWaitNs = 0;
    std::int64_t writeBytes = 0; // what the process had written to storage
};

// Without a pid, the sample stays invalid but still carries atNs. Report uses atNs both to tell
// whether a window ran and to measure its length.
ProcessSample SampleProcess(int pid)
{
    ProcessSample sample;
    sample.atNs = RealNs();
    if (pid <= 0)
        return sample;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return sample;
    // The name may hold blanks: the fields count from after its closing parenthesis.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return sample;
    // Skipping ") " makes the first token field 3, so the field numbers below match the stat
    // layout.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    std::int64_t utime = 0, stime = 0;
    // Fields 14 and 15 are user and system time in clock ticks. Report converts them with
    // sysconf(_SC_CLK_TCK).
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    sample.ticks = utime + stime;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // These lines give kB after the label; atol skips the blanks and stops at " kB".
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            sample.rssKb = std::atol(line.c_str() + 6);
        else if (line.rfind("VmHWM:", 0) == 0)
            sample.hwmKb = std::atol(line.c_str() + 6);
    }
    // The first two numbers are nanoseconds spent on a CPU and spent runnable on the run queue. If
    // the file is unreadable, both stay 0.
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    schedstat >> sample.mainRunNs >> sample.mainWaitNs;
    // /proc/PID/io may not be readable for another user's process, in which case writeBytes stays
    // 0.
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    while (std::getline(io, line))
        if (line.rfind("write_bytes:", 0) == 0)
            sample.writeBytes = std::atoll(line.c_str() + 12);
    // Only the stat line is required for a valid sample. status, schedstat and io each leave zeros
    // when they cannot be read.
    sample.valid = true;
    return sample;
}

// The kernel's count of UDP datagrams dropped for a full receive buffer, all sockets.
std::int64_t UdpBufferDrops()
{
    // The file holds pairs of lines starting "Udp:", names then values. They are read token by
    // token in step to find the RcvbufErrors column.
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names)) {
        if (names.rfind("Udp:", 0) != 0 || !std::getline(snmp, values))
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "RcvbufErrors")
                return std::stoll(value);
    }
    // Without the counter, both ends of a window read 0 and the reported drops are 0.
    return 0;
}

// User plus system time of this whole process, in nanoseconds.
std::int64_t OwnCpuNs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (std::int64_t{usage.ru_utime.tv_sec} + usage.ru_stime.tv_sec) * 1000000000 +
           (std::int64_t{usage.ru_utime.tv_usec} + usage.ru_stime.tv_usec) * 1000;
}

// Indexes m_stats. Heartbeats sent outside any window count under kNone, which Report never
// prints. kWindows is the count.
enum Window : std::uint8_t
{
    kNone,
    kSteady,
    kStorm,
    kDns,
    kWindows
};

const char* const kWindowNames[kWindows] = {"", "steady", "storm", "dns"};

// A heartbeat is counted in the window it was sent in, even when its acknowledgement or loss is
// recorded later.
struct WindowStats
{
    std::int64_t sent = 0;
    std::int64_t acked = 0;
    std::int64_t lost = 0;
    std::int64_t late = 0;
    std::int64_t relogins = 0;
    std::vector<std::int64_t> latencyNs;
    ProcessSample begin;
    ProcessSample end;
    std::int64_t ownCpuBegin = 0;
    std::int64_t ownCpuEnd = 0;
    std::int64_t dropsBegin = 0;
    std::int64_t dropsEnd = 0;
};

// Open fixes each session's account and socket. Only key, the timing fields and the flags change
// afterwards.
struct Session
{
    std::string key; // empty: not logged in
    std::int64_t loginSentNs = 0;
    int socket = 0;
    int account = 0;
    std::uint32_t generation = 0; // grows with every new key
    // Set from queueing until an accepted reply. While set, no heartbeats go out, and a second
    // accepted reply counts as a duplicate.
    bool loginInFlight = false;
    // A storming login uses the storm retry interval and does not take or free a slot of the login
    // window.
    bool storming = false;
};

// A heartbeat sent and still unanswered. generation lets a relogin request be ignored once a newer
// login has replaced the key it carried.
struct Beat
{
    std::int64_t sentNs;
    int session;
    std::uint32_t generation;
    Window window;
};

// beats is a FIFO in send order. Each acknowledgement or relogin request arriving on this socket
// pops its front.
struct Source
{
    int fd = -1;
    std::deque<Beat> beats;
};

// One datagram waiting for the batch of its socket.
struct Outgoing
{
    // toMain picks the login port, m_main, over the heartbeat port, m_second.
    std::string bytes;
    bool toMain = false;
    int beatSession = -1; // a heartbeat of this session, timed when it goes
};

// Run drives every phase. All other members are called from Run's loops through Step, on one
// thread.
class Load
{
public:
    explicit Load(Options options) : m_options(std::move(options)) {}
    int Run();

private:
    bool Open();
    int SessionOf(int socket, int account) const;
    void QueueLogin(int session);
    void SendLogin(int session);
    void Flush();
    void Receive(int socket);
    void OnLoginReply(int socket, const char* data, size_t size, std::int64_t atNs);
    void OnSecondPort(int socket, const char* data, size_t size, std::int64_t atNs);
    void Barrier();
    // Runs until the count reaches the target; false when logins stall.
    bool LoginAll(const int& done, int target, const char* what);
    void Offline(int socket, const std::string& key);
    void Step(std::int64_t untilNs);
    void Heartbeats(std::int64_t nowNs);
    void Retries(std::int64_t nowNs);
    void BeginWindow(Window window);
    void EndWindow(Window window);
    void Report() const;

    Options m_options;
    DdnsCodec m_codec;
    std::vector<Session> m_sessions;
    std::vector<Source> m_sources;
    std::vector<std::vector<Outgoing>> m_outgoing; // by socket
    std::vector<int> m_dirty;                      // sockets with something to send
    sockaddr_in m_main{};
    sockaddr_in m_second{};
    int m_epoll = -1;

    // Sessions queued by QueueLogin but not yet sent. Retries releases them while m_inFlight is
    // below the window.
    std::deque<int> m_pendingLogins;
    // Kept in send order. An entry goes stale once its session is answered or sent again, and
    // Retries drops stale entries from the front.
    std::deque<std::pair<std::int64_t, int>> m_loginTimes; // send time, session
    // Non-storm logins released from the pending queue and not yet accepted. Resends do not add to
    // it.
    int m_inFlight = 0;
    int m_loggedIn = 0;
    std::int64_t m_loginsSent = 0;
    std::int64_t m_loginRetries = 0;
    std::int64_t m_duplicates = 0;
    std::int64_t m_refusals = 0;
    std::int64_t m_strayReplies = 0;
    std::int64_t m_reloginsDone = 0;
    std::int64_t m_lastAcceptedNs = 0;
    // While set, each accepted login hands its key straight back with an offline request, and the
    // session stays logged out.
    bool m_warming = false;
    int m_warmed = 0;
    std::int64_t m_warmNs = 0;
    std::int64_t m_warmRequests = 0;
    std::int64_t m_warmRetries = 0;
    std::int64_t m_loginRequests = 0; // in the second part of (a)
    std::int64_t m_loginResends = 0;
    std::int64_t m_loginGapNs = 0; // between accepted logins, smoothed

    std::int64_t m_spanNs = 0; // 0: no heartbeats (yet, or any more)
    std::int64_t m_reportSpanNs = 0;
    std::int64_t m_beatsOriginNs = 0;
    // Only grows, so each slot is served once, even across Barrier pauses.
    std::int64_t m_beatSlots = 0; // slots passed since the origin, over all sessions
    // The window that Flush stamps on heartbeats as they are sent.
    Window m_window = kNone;
    WindowStats m_stats[kWindows];

    int m_stormLeft = 0;
    std::int64_t m_stormFirstNs = 0;
    std::int64_t m_stormLastNs = 0;
    std::int64_t m_stormRetries = 0;
    std::int64_t m_loginPhaseNs = 0;
    std::int64_t m_steadyNs = 0;
    std::int64_t m_dnsNs = 0;
    ProcessSample m_afterLogin;
};

// Inverts Open's mapping of sessions to sockets. With 10000 accounts and 256 sockets, a reply for
// account 3 on socket 5 gives k = 2 and index 3 + 2 * 10000 = 20003, which is the session Open
// placed there. An index past the last session gives -1.
int Load::SessionOf(int socket, int account) const
{
    // Machine k of account a uses socket (a + k) mod S: distinct sockets per account.
    const int sockets = static_cast<int>(m_sources.size());
    // The second modulo keeps k non-negative when socket < account. For example, socket 1 with
    // account 300 and 256 sockets: -299 % 256 = -43, plus 256 = 213.
    const int k = ((socket - account) % sockets + sockets) % sockets;
    const std::int64_t index = account + std::int64_t{k} * m_options.accounts;
    if (index >= static_cast<std::int64_t>(m_sessions.size()))
        return -1;
    return static_cast<int>(index);
}

bool Load::Open()
{
    const auto address = [&](int port, sockaddr_in& out) {
        out.sin_family = AF_INET;
        out.sin_port = htons(static_cast<std::uint16_t>(port));
        return inet_pton(AF_INET, m_options.server.c_str(), &out.sin_addr) == 1;
    };
    if (!address(m_options.mainPort, m_main) || !address(m_options.secondPort, m_second)) {
        std::fprintf(stderr, "qeld-load: not an IPv4 address: %s\n", m_options.server.c_str());
        return false;
    }
    // Each account's machines sit on distinct sockets.
    const int machines = (m_options.sessions + m_options.accounts - 1) / m_options.accounts;
    if (m_options.sockets < machines) {
        std::fprintf(stderr, "qeld-load: %d machines per account: using %d sockets\n", machines,
                     machines);
        m_options.sockets = machines;
    }
    // Raises the soft descriptor limit to the sockets plus 64 for epoll and /proc files, capped at
    // the hard limit. A failure is ignored, and socket() then reports the shortage.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 &&
        files.rlim_cur < static_cast<rlim_t>(m_options.sockets) + 64) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, m_options.sockets + 64);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) {
        std::perror("qeld-load: epoll_create1");
        return false;
    }
    m_sources.resize(m_options.sockets);
    m_outgoing.resize(m_options.sockets);
    for (int s = 0; s < m_options.sockets; ++s) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::perror("qeld-load: socket");
            return false;
        }
        m_sources[s].fd = fd;
        // 127.10.0.1 onwards, 250 a block: no address ends in 0 or 255.
        const int block = s / 250;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl((127u << 24) | ((10u + block / 256) << 16) |
                                      ((block % 256u) << 8) | (s % 250u + 1));
        const int one = 1;
        const int buffer = 4 << 20;
        // Each received datagram then carries the kernel's arrival time, which ReceivedNs reads.
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        // FORCE passes the system's cap when we may; else the capped size is enough.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
            std::fprintf(stderr, "qeld-load: bind %s: %s\n", text, std::strerror(errno));
            return false;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        // The event carries the socket's index, so Step can pass it straight to Receive.
        event.data.u32 = static_cast<std::uint32_t>(s);
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }
    m_sessions.resize(m_options.sessions);
    for (int i = 0; i < m_options.sessions; ++i) {
        Session& session = m_sessions[i];
        session.account = i % m_options.accounts;
        // Session i is machine i / A of account i mod A, on socket (account + machine) mod S. For
        // example, A = 10000 and S = 256 put session 20003 on socket 5.
        session.socket = (session.account + i / m_options.accounts) % m_options.sockets;
    }
    return true;
}

// Zeroing loginSentNs makes any older m_loginTimes entry for the session stale, so no retry is
// timed until SendLogin sends it.
void Load::QueueLogin(int session)
{
    m_sessions[session].loginInFlight = true;
    m_sessions[session].loginSentNs = 0; // not sent yet: no retry is due
    m_pendingLogins.push_back(session);
}

void Load::SendLogin(int index)
{
    Session& session = m_sessions[index];
    const std::string name = "bench" + std::to_string(session.account);
    LoginRequest request;
    request.userName = name;
    request.password = "pw-" + name;
    // Empty on a first login or after a relogin request cleared it. In the storm, the current key
    // goes back with the request.
    request.clientKey = session.key;
    request.domains.push_back(
        {"host" + std::to_string(session.account) + "." + m_options.zone, ""});
    // Built in one buffer, kept at its own size: a storm queues thousands at once.
    static std::vector<char> buffer(DdnsCodec::kLoginBufferSize);
    const size_t size = m_codec.BuildLoginRequest(request, buffer);
    // A size beyond the buffer means the request did not fit, and nothing is queued or timed.
    if (size > buffer.size())
        return;
    auto& queue = m_outgoing[session.socket];
    // A socket joins m_dirty only on its first queued datagram, so it is listed once.
    if (queue.empty())
        m_dirty.push_back(session.socket);
    queue.push_back({std::string(buffer.data(), size), true, -1});
    session.loginInFlight = true;
    session.loginSentNs = RealNs();
    // The session's previous entry, if any, now differs in send time and is skipped as stale.
    m_loginTimes.emplace_back(session.loginSentNs, index);
    ++m_loginsSent;
}

// Sends each dirty socket's queue front to back in batches of up to kBatch. A socket stops at the
// first batch it cannot send, and only the sent prefix leaves the queue, so datagram order on a
// socket is kept.
void Load::Flush()
{
    mmsghdr messages[kBatch];
    iovec parts[kBatch];
    for (const int s : m_dirty) {
        auto& queue = m_outgoing[s];
        Source& source = m_sources[s];
        size_t done = 0;
        while (done < queue.size()) {
            const size_t count = std::min<size_t>(kBatch, queue.size() - done);
            for (size_t j = 0; j < count; ++j) {
                Outgoing& out = queue[done + j];
                parts[j] = {out.bytes.data(), out.bytes.size()};
                messages[j] = {};
                messages[j].msg_hdr.msg_iov = &parts[j];
                messages[j].msg_hdr.msg_iovlen = 1;
                messages[j].msg_hdr.msg_name = out.toMain ? &m_main : &m_second;
                messages[j].msg_hdr.msg_namelen = sizeof m_main;
            }
            // One reading serves the whole batch as the heartbeats' send time, taken just before
            // sendmmsg.
            const std::int64_t now = RealNs();
            const int sent = sendmmsg(source.fd, messages, static_cast<unsigned>(count), 0);
            if (sent <= 0) {
                // A full send buffer: the rest waits for the next tick.
                if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    std::fprintf(stderr, "qeld-load: sendmmsg: %s\n", std::strerror(errno));
                break;
            }
            // Only datagrams the kernel accepted become Beats, appended in send order. This
            // matches the order in which qeld answers that socket.
            for (int j = 0; j < sent; ++j) {
                const Outgoing& out = queue[done + j];
                if (out.beatSession >= 0) {
                    source.beats.push_back(
                        {now, out.beatSession, m_sessions[out.beatSession].generation, m_window});
                    ++m_stats[m_window].sent;
                }
            }
            done += static_cast<size_t>(sent);
        }
        // The unsent tail stays queued, and its socket stays in m_dirty for the next Flush.
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(done));
    }
    std::erase_if(m_dirty, [&](int s) { return m_outgoing[s].empty(); });
}

// Drains the socket batch by batch without blocking. The static buffers are reused on every call
// and read before the next recvmmsg.
void Load::Receive(int s)
{
    static char buffers[kBatch][kReceiveSize];
    static char controls[kBatch][CMSG_SPACE(sizeof(timespec)) + 64];
    mmsghdr messages[kBatch];
    iovec parts[kBatch];
    sockaddr_in from[kBatch];
    for (;;) {
        for (int j = 0; j < kBatch; ++j) {
            parts[j] = {buffers[j], kReceiveSize};
            messages[j] = {};
            messages[j].msg_hdr.msg_iov = &parts[j];
            messages[j].msg_hdr.msg_iovlen = 1;
            messages[j].msg_hdr.msg_name = &from[j];
            messages[j].msg_hdr.msg_namelen = sizeof from[j];
            messages[j].msg_hdr.msg_control = controls[j];
            messages[j].msg_hdr.msg_controllen = sizeof controls[j];
        }
        const int count = recvmmsg(m_sources[s].fd, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (count <= 0)
            return;
        for (int j = 0; j < count; ++j) {
            msghdr& header = messages[j].msg_hdr;
            // Truncated datagrams and any not from the server's address are skipped. The source
            // port then chooses the login or heartbeat handler, and other ports are ignored.
            if (header.msg_flags & MSG_TRUNC || from[j].sin_addr.s_addr != m_main.sin_addr.s_addr)
                continue;
            const std::int64_t at = ReceivedNs(header);
            const size_t size = messages[j].msg_len;
            if (from[j].sin_port == m_main.sin_port)
                OnLoginReply(s, buffers[j], size, at);
            else if (from[j].sin_port == m_second.sin_port)
                OnSecondPort(s, buffers[j], size, at);
        }
        // Only a full batch can leave more waiting, so a short one ends the drain.
        if (count < kBatch)
            return;
    }
}

void Load::OnLoginReply(int s, const char* data, size_t size, std::int64_t atNs)
{
    const auto message = m_codec.ParseServerMessage(data, size);
    if (!message || message->type != CMD_LOGIN_REPLY) {
        ++m_strayReplies;
        return;
    }
    // The type check above is what makes this cast valid.
    const auto& reply = static_cast<const LoginReply&>(*message);
    if (!reply.accepted) {
        // Nothing in a refusal names the account: the retry timer sends the login again.
        ++m_refusals;
        return;
    }
    // The account is read from its domain, host<a>.ZONE.
    int account = -1;
    for (const auto& domain : reply.domains) {
        if (domain.name.rfind("host", 0) != 0)
            continue;
        int a = 0;
        const char* begin = domain.name.data() + 4;
        const auto [end, ec] = std::from_chars(begin, domain.name.data() + domain.name.size(), a);
        // The digits must end right before a dot and name an existing account. A domain such as
        // host12x.ZONE or one beyond the last account is passed over.
        if (ec == std::errc() && *end == '.' && a < m_options.accounts) {
            account = a;
            break;
        }
    }
    const int index = account < 0 ? -1 : SessionOf(s, account);
    // The socket must match too, because SessionOf derives a session from any pair.
    if (index < 0 || m_sessions[index].socket != s || reply.key.empty()) {
        ++m_strayReplies;
        return;
    }
    Session& session = m_sessions[index];
    if (!session.loginInFlight) {
        // A request sent twice was answered twice: the second session goes offline.
        ++m_duplicates;
        // A duplicate carrying the key already held needs nothing. Any other key is handed back
        // offline.
        if (reply.key != session.key)
            Offline(s, reply.key);
        return;
    }
    // Only non-storm logins free a window slot and feed the rate.
    if (!session.storming) {
        if (m_inFlight > 0)
            --m_inFlight;
        // The going rate: a queue at qeld is no reason to send again.
        if (m_lastAcceptedNs != 0) {
            const std::int64_t gap = std::min<std::int64_t>(atNs - m_lastAcceptedNs, 1000 * kMs);
            // Exponential smoothing with weight 1/16, each gap capped at one second. For example,
            // a smoothed 1 ms and a new gap of 2 ms give (15 * 1 + 2) / 16 = 1.0625 ms.
            m_loginGapNs = (m_loginGapNs * 15 + std::max<std::int64_t>(gap, 0)) / 16;
        }
        m_lastAcceptedNs = atNs;
    }
    // In warm-up, the reply only proves the password. The key is returned, and the session keeps
    // no key.
    if (m_warming) {
        session.loginInFlight = false;
        ++m_warmed;
        Offline(s, reply.key);
        return;
    }
    const bool first = session.key.empty();
    session.key = reply.key;
    // The new generation makes relogin requests answering heartbeats under the old key ignorable.
    ++session.generation;
    session.loginInFlight = false;
    if (first)
        ++m_loggedIn;
    if (session.storming) {
        session.storming = false;
        --m_stormLeft;
        m_stormLastNs = std::max(m_stormLastNs, atNs);
    }
    // Runs once. m_reportSpanNs stays nonzero afterwards, so this block does not rerun while
    // Barrier holds m_spanNs at 0.
    if (m_spanNs == 0 && m_reportSpanNs == 0) {
        m_spanNs = std::int64_t{m_options.spanMs > 0 ? m_options.spanMs : reply.reportSpan} * kMs;
        // With no --span-ms and a reply span of 0 or less, heartbeats go every 60 s.
        if (m_spanNs <= 0)
            m_spanNs = 60000 * kMs;
        m_reportSpanNs = m_spanNs;
        m_beatsOriginNs = RealNs();
    }
}

// Hands a key back to qeld on the login port through the socket's queue.
void Load::Offline(int s, const std::string& key)
{
    std::string bytes(DdnsCodec::kOfflineBufferSize, '\0');
    const size_t n = m_codec.BuildOfflineRequest(key, bytes);
    if (n > bytes.size())
        return;
    bytes.resize(n);
    if (m_outgoing[s].empty())
        m_dirty.push_back(s);
    m_outgoing[s].push_back({std::move(bytes), true, -1});
}

void Load::Barrier()
{
    // The schedule stands still meanwhile: it goes on later by as much.
    const std::int64_t start = RealNs();
    // With m_spanNs at 0, Heartbeats sends nothing new while the outstanding ones are answered.
    const std::int64_t spanNs = m_spanNs;
    m_spanNs = 0;
    const std::int64_t end = start + std::int64_t{m_options.ackTimeoutMs} * kMs;
    for (;;) {
        bool waiting = false;
        for (const Source& source : m_sources)
            waiting = waiting || !source.beats.empty();
        if (!waiting || RealNs() >= end)
            break;
        // Passing the deadline as untilNs keeps each wait from running past the ack timeout.
        Step(end);
    }
    for (Source& source : m_sources) {
        // Whatever is still unanswered counts as lost in the window it was sent in, and every
        // socket starts the next window empty.
        for (const Beat& beat : source.beats)
            ++m_stats[beat.window].lost;
        source.beats.clear();
    }
    m_spanNs = spanNs;
    // Moving the origin by the pause keeps the slot count where it was. Without this, Heartbeats
    // would send every slot missed during the pause at once.
    m_beatsOriginNs += RealNs() - start;
}

void Load::OnSecondPort(int s, const char* data, size_t size, std::int64_t atNs)
{
    const std::string_view text(data, size);
    // Both answers are whole fixed datagrams, so the comparison is with the full text.
    const bool ack = text == ServerCodec::HeartbeatAck();
    const bool relogin = text == ServerCodec::ReloginRequest();
    if (!ack && !relogin) {
        ++m_strayReplies;
        return;
    }
    Source& source = m_sources[s];
    // An answer with no heartbeat waiting, such as one arriving after Barrier cleared the queue,
    // counts as stray.
    if (source.beats.empty()) {
        ++m_strayReplies;
        return;
    }
    const Beat beat = source.beats.front();
    source.beats.pop_front();
    WindowStats& stats = m_stats[beat.window];
    if (ack) {
        ++stats.acked;
        stats.latencyNs.push_back(atNs - beat.sentNs);
        // A late acknowledgement still counts as acknowledged, and its latency is kept.
        if (atNs - beat.sentNs > std::int64_t{m_options.ackTimeoutMs} * kMs)
            ++stats.late;
        return;
    }
    // qeld no longer knows the session: it logs in afresh, as a client would.
    ++stats.relogins;
    Session& session = m_sessions[beat.session];
    // A heartbeat with a key a login has replaced since is forgotten for good reason.
    if (!session.loginInFlight && session.generation == beat.generation) {
        session.key.clear();
        // The login reply will count the session again because its key is now empty.
        --m_loggedIn;
        ++m_reloginsDone;
        QueueLogin(beat.session);
    }
}

void Load::Heartbeats(std::int64_t nowNs)
{
    if (m_spanNs == 0)
        return;
    // Session i beats at origin + i * span / N, and every span after.
    const std::int64_t n = static_cast<std::int64_t>(m_sessions.size());
    const std::int64_t elapsed = nowNs - m_beatsOriginNs;
    // Split this way, the product stays under span * N instead of elapsed * N. For example, with N
    // = 100000, a span of 60 s and 90 s elapsed: 1 * 100000 + 30 * 100000 / 60 = 150000 slots have
    // passed.
    const std::int64_t due =
        elapsed / m_spanNs * n + (elapsed % m_spanNs) * n / m_spanNs; // slots passed
    // Every slot passed since the last call is served now, so a slow turn sends its backlog in one
    // go.
    for (; m_beatSlots < due; ++m_beatSlots) {
        const int index = static_cast<int>(m_beatSlots % n);
        Session& session = m_sessions[index];
        // A session logging in (again) says nothing until its reply.
        if (session.key.empty() || session.loginInFlight)
            continue;
        auto& queue = m_outgoing[session.socket];
        if (queue.empty())
            m_dirty.push_back(session.socket);
        // The heartbeat datagram is the session's key itself, sent to the heartbeat port.
        queue.push_back({session.key, false, index});
    }
}

void Load::Retries(std::int64_t nowNs)
{
    // The retry interval grows with a slow server. With a window of 32 and a smoothed gap of 50
    // ms, 3 * 32 * 50 ms = 4.8 s is less than the default 5 s, so 5 s applies. A gap of 100 ms
    // gives 9.6 s.
    const std::int64_t retry =
        std::max(std::int64_t{m_options.retryMs} * kMs, 3 * m_options.window * m_loginGapNs);
    const std::int64_t stormRetry = std::int64_t{m_options.stormRetryMs} * kMs;
    while (!m_loginTimes.empty()) {
        const auto [sentNs, index] = m_loginTimes.front();
        const Session& session = m_sessions[index];
        // Stale entries (answered, or sent again since) just go.
        if (!session.loginInFlight || session.loginSentNs != sentNs) {
            m_loginTimes.pop_front();
            continue;
        }
        // The oldest first; a relogin's longer timeout at the front may hold a storm retry back.
        if (nowNs - sentNs < (session.storming ? stormRetry : retry))
            break;
        m_loginTimes.pop_front();
        if (session.storming)
            ++m_stormRetries;
        else
            ++m_loginRetries;
        // The resend appends a fresh entry and keeps its window slot. m_inFlight does not change.
        SendLogin(index);
    }
    // New logins go out only while fewer than the window's worth are in flight.
    while (!m_pendingLogins.empty() && m_inFlight < m_options.window) {
        const int index = m_pendingLogins.front();
        m_pendingLogins.pop_front();
        ++m_inFlight;
        SendLogin(index);
    }
}

// One turn of the loop: due heartbeats and logins out, then what came back, waiting at
// most a tick and never past untilNs.
void Load::Step(std::int64_t untilNs)
{
    epoll_event events[256];
    const std::int64_t now = RealNs();
    // Heartbeats and logins are queued first, so one Flush sends them together.
    Heartbeats(now);
    Retries(now);
    Flush();
    // The remaining time is rounded up to whole milliseconds and clamped to between 0 and tickMs.
    // For example, 0.3 ms left waits 1 ms, and a passed deadline polls without waiting.
    const int timeout = static_cast<int>(
        std::clamp<std::int64_t>((untilNs - now + kMs - 1) / kMs, 0, m_options.tickMs));
    const int ready = epoll_wait(m_epoll, events, 256, timeout);
    for (int e = 0; e < ready; ++e)
        Receive(static_cast<int>(events[e].data.u32));
    // Sends what the handlers just queued, such as offline requests, without waiting for the next
    // turn.
    Flush();
}

void Load::BeginWindow(Window window)
{
    WindowStats& stats = m_stats[window];
    stats.begin = SampleProcess(m_options.pid);
    stats.ownCpuBegin = OwnCpuNs();
    stats.dropsBegin = UdpBufferDrops();
    // The window switches only after the begin samples, so every heartbeat it stamps falls within
    // the sampled span.
    m_window = window;
}

void Load::EndWindow(Window window)
{
    WindowStats& stats = m_stats[window];
    stats.end = SampleProcess(m_options.pid);
    stats.ownCpuEnd = OwnCpuNs();
    stats.dropsEnd = UdpBufferDrops();
    // Heartbeats sent between windows, such as during a Barrier's calm, go to kNone, which is
    // never reported.
    m_window = kNone;
}

// done refers to a counter that the reply handlers change inside Step. Any change in it counts as
// progress, and loginStallS seconds without change ends the attempt.
bool Load::LoginAll(const int& done, int target, const char* what)
{
    const std::int64_t start = RealNs();
    std::int64_t lastProgress = start, lastPrint = start;
    int lastCount = 0;
    while (done < target) {
        const std::int64_t now = RealNs();
        Step(now + std::int64_t{m_options.tickMs} * kMs);
        if (done != lastCount) {
            lastCount = done;
            lastProgress = now;
        }
        if (now - lastPrint > 10000 * kMs) {
            lastPrint = now;
            std::fprintf(stderr, "qeld-load: %d %s after %.0f s (%" PRId64 " sent again)\n", done,
                         what, SecondsOf(now - start), m_loginRetries);
        }
        if (now - lastProgress > std::int64_t{m_options.loginStallS} * 1000 * kMs) {
            std::fprintf(stderr, "qeld-load: no login accepted for %d s; giving up\n",
                         m_options.loginStallS);
            return false;
        }
    }
    return true;
}

int Load::Run()
{
    if (!Open())
        return 1;
    const std::int64_t start = RealNs();

    // (a) Each account's password passes Argon2id once: its first machine logs in and at
    // once goes offline. Then every session logs in, the passwords known; the heartbeats
    // start with the first reply.
    const int accounts = std::min<int>(m_options.accounts, static_cast<int>(m_sessions.size()));
    std::fprintf(stderr, "qeld-load: %d accounts log in once (Argon2id each)\n", accounts);
    // Sessions 0 to A-1 are machine 0 of each account, so each password is checked once.
    m_warming = true;
    for (int a = 0; a < accounts; ++a)
        QueueLogin(a);
    if (!LoginAll(m_warmed, accounts, "passwords checked"))
        return 1;
    m_warming = false;
    m_warmNs = RealNs() - start;
    // Snapshots taken here let the report subtract the warm-up from the login phase's figures.
    m_warmRequests = m_loginsSent;
    m_warmRetries = m_loginRetries;

    std::fprintf(stderr, "qeld-load: logging in %zu sessions from %zu sockets\n", m_sessions.size(),
                 m_sources.size());
    const std::int64_t loginStart = RealNs();
    // Every session logs in, including the warmed ones, whose keys were already handed back.
    for (size_t i = 0; i < m_sessions.size(); ++i)
        QueueLogin(static_cast<int>(i));
    if (!LoginAll(m_loggedIn, static_cast<int>(m_sessions.size()), "logged in"))
        return 1;
    m_loginPhaseNs = RealNs() - loginStart;
    m_loginRequests = m_loginsSent - m_warmRequests;
    m_loginResends = m_loginRetries - m_warmRetries;
    m_afterLogin = SampleProcess(m_options.pid);
    std::fprintf(stderr, "qeld-load: all %zu logged in after %.1f s; steady window of %d s\n",
                 m_sessions.size(), SecondsOf(m_loginPhaseNs), m_options.durationS);

    // (b) The steady window.
    Barrier();
    BeginWindow(kSteady);
    const std::int64_t steadyStart = RealNs();
    const std::int64_t steadyEnd = steadyStart + std::int64_t{m_options.durationS} * 1000 * kMs;
    while (RealNs() < steadyEnd)
        Step(steadyEnd);
    EndWindow(kSteady);
    m_steadyNs = RealNs() - steadyStart;

    // (c) The storm: one machine each of the first K accounts logs in again at once.
    if (m_options.storm > 0) {
        const int count = std::min(m_options.storm, m_options.accounts);
        std::fprintf(stderr, "qeld-load: login storm of %d accounts\n", count);
        Barrier();
        BeginWindow(kStorm);
        m_stormFirstNs = RealNs();
        // Machine 0 of each of the first count accounts is sent directly, all at once, bypassing
        // the pending queue and the window.
        for (int a = 0; a < count && a < static_cast<int>(m_sessions.size()); ++a) {
            m_sessions[a].storming = true;
            ++m_stormLeft;
            SendLogin(a);
        }
        Flush();
        const std::int64_t limit =
            m_stormFirstNs + std::int64_t{m_options.stormTimeoutS} * 1000 * kMs;
        std::int64_t lastPrint = m_stormFirstNs;
        // Ends when every storming session has an accepted reply or when stormTimeoutS has passed.
        while (m_stormLeft > 0 && RealNs() < limit) {
            const std::int64_t now = RealNs();
            Step(now + std::int64_t{m_options.tickMs} * kMs);
            if (now - lastPrint > 10000 * kMs) {
                lastPrint = now;
                std::fprintf(stderr, "qeld-load: %d storm logins unanswered after %.0f s\n",
                             m_stormLeft, SecondsOf(now - m_stormFirstNs));
            }
        }
        EndWindow(kStorm);
        if (m_stormLeft > 0)
            std::fprintf(stderr, "qeld-load: %d storm logins unanswered after %d s\n", m_stormLeft,
                         m_options.stormTimeoutS);
        // A calm second before the next window.
        const std::int64_t calm = RealNs() + 1000 * kMs;
        while (RealNs() < calm)
            Step(calm);
    }

    // (d) The caller loads the DNS in this window.
    if (m_options.dnsWindowS > 0) {
        Barrier();
        std::fprintf(stderr, "qeld-load: dns window starts (%d s)\n", m_options.dnsWindowS);
        std::fflush(stderr);
        BeginWindow(kDns);
        const std::int64_t dnsStart = RealNs();
        const std::int64_t dnsEnd = dnsStart + std::int64_t{m_options.dnsWindowS} * 1000 * kMs;
        while (RealNs() < dnsEnd)
            Step(dnsEnd);
        EndWindow(kDns);
        m_dnsNs = RealNs() - dnsStart;
    }

    // The last acknowledgements.
    Barrier();
    Report();
    return 0;
}

struct Percentiles
{
    double median = 0, p99 = 0, p999 = 0, max = 0;
};

// Takes the element at index floor(q * n), kept within range, and converts it to milliseconds. For
// example, with n = 1000, the median is index 500, p99 is 990 and p99.9 is 999.
Percentiles Of(std::vector<std::int64_t> values)
{
    Percentiles p;
    if (values.empty())
        return p;
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        const size_t i = std::min(values.size() - 1, static_cast<size_t>(q * values.size()));
        return static_cast<double>(values[i]) / 1e6;
    };
    p.median = at(0.5);
    p.p99 = at(0.99);
    p.p999 = at(0.999);
    p.max = static_cast<double>(values.back()) / 1e6;
    return p;
}

void Load::Report() const
{
    const long tick = sysconf(_SC_CLK_TCK);
    std::printf("sessions                 %zu (%d accounts, %zu source sockets)\n",
                m_sessions.size(), m_options.accounts, m_sources.size());
    std::printf("report span              %.1f s\n", SecondsOf(m_reportSpanNs));
    const int accounts = std::min<int>(m_options.accounts, static_cast<int>(m_sessions.size()));
    std::printf("passwords checked        %d accounts in %.1f s (%.1f ms each), %" PRId64
                " requests, %" PRId64 " sent again\n",
                accounts, SecondsOf(m_warmNs), SecondsOf(m_warmNs) * 1000 / accounts,
                m_warmRequests, m_warmRetries);
    std::printf("logging in               %zu sessions in %.1f s (%.0f/s), %" PRId64
                " requests, %" PRId64 " sent again\n",
                m_sessions.size(), SecondsOf(m_loginPhaseNs),
                static_cast<double>(m_sessions.size()) / SecondsOf(m_loginPhaseNs), m_loginRequests,
                m_loginResends);
    if (m_duplicates || m_refusals)
        std::printf("duplicate replies        %" PRId64 ", refusals %" PRId64 "\n", m_duplicates,
                    m_refusals);
    if (m_afterLogin.valid)
        std::printf("qeld after logging in    VmRSS %.1f MB\n",
                    static_cast<double>(m_afterLogin.rssKb) / 1024);
    for (int w = kSteady; w < kWindows; ++w) {
        const WindowStats& stats = m_stats[w];
        // SampleProcess always sets atNs, so 0 marks a window that never began.
        if (stats.begin.atNs == 0)
            continue;
        const double seconds = SecondsOf(stats.end.atNs - stats.begin.atNs);
        const Percentiles p = Of(stats.latencyNs);
        std::printf("-- %s window: %.1f s\n", kWindowNames[w], seconds);
        if (w == kStorm) {
            std::printf("storm                    %d logins, the last accepted %.3f s after the "
                        "first request; %" PRId64 " sent again, %d unanswered\n",
                        std::min(m_options.storm, m_options.accounts),
                        m_stormLastNs ? SecondsOf(m_stormLastNs - m_stormFirstNs) : 0.0,
                        m_stormRetries, m_stormLeft);
        }
        std::printf("heartbeats sent          %" PRId64 " (%.0f/s)\n", stats.sent,
                    seconds > 0 ? static_cast<double>(stats.sent) / seconds : 0.0);
        std::printf("acks                     %" PRId64 "\n", stats.acked);
        std::printf("lost acks                %" PRId64
                    " (none within %d ms of the window's end)\n",
                    stats.lost, m_options.ackTimeoutMs);
        if (stats.late)
            std::printf("late acks                %" PRId64 " (after %d ms)\n", stats.late,
                        m_options.ackTimeoutMs);
        if (stats.relogins)
            std::printf("relogin requests         %" PRId64 "\n", stats.relogins);
        std::printf("ack latency              median %.3f ms, p99 %.3f ms, p99.9 %.3f ms, max "
                    "%.3f ms\n",
                    p.median, p.p99, p.p999, p.max);
        if (stats.begin.valid && stats.end.valid && seconds > 0) {
            // Clock ticks over ticks per second give CPU seconds. Dividing by the window's seconds
            // gives the share of one core.
            const double cpu = static_cast<double>(stats.end.ticks - stats.begin.ticks) / tick;
            std::printf("qeld CPU                 %.2f%% of one core (%.2f s)\n",
                        cpu * 100 / seconds, cpu);
            std::printf("qeld memory              VmRSS %.1f MB, VmHWM %.1f MB\n",
                        static_cast<double>(stats.end.rssKb) / 1024,
                        static_cast<double>(stats.end.hwmKb) / 1024);
            // schedstat's nanoseconds over the window's nanoseconds give the share of wall time.
            const double span = static_cast<double>(stats.end.atNs - stats.begin.atNs);
            std::printf(
                "qeld main thread         on a CPU %.1f%%, waiting for one %.1f%% of the "
                "time; %.1f MB written to storage\n",
                static_cast<double>(stats.end.mainRunNs - stats.begin.mainRunNs) * 100 / span,
                static_cast<double>(stats.end.mainWaitNs - stats.begin.mainWaitNs) * 100 / span,
                static_cast<double>(stats.end.writeBytes - stats.begin.writeBytes) / 1e6);
        }
        std::printf("qeld-load CPU            %.2f%% of one core\n",
                    seconds > 0 ? SecondsOf(stats.ownCpuEnd - stats.ownCpuBegin) * 100 / seconds
                                : 0.0);
        std::printf("UDP buffer drops         %" PRId64 " (whole system)\n",
                    stats.dropsEnd - stats.dropsBegin);
        if (stats.lost > 0)
            std::printf(
                "  (a heartbeat lost pairs the socket's later acks with earlier heartbeats:\n"
                "   the latencies above are then upper bounds)\n");
    }
    if (m_reloginsDone || m_strayReplies)
        std::printf("sessions logged in anew  %" PRId64 ", stray replies %" PRId64 "\n",
                    m_reloginsDone, m_strayReplies);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Every option except help takes the next argument as its value.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "qeld-load: %s wants a value\n%s", arg.c_str(), kUsage);
            return 2;
        }
        const char* value = argv[++i];
        bool ok = true;
        if (arg == "--server")
            options.server = value;
        else if (arg == "--zone")
            options.zone = value;
        else if (arg == "--main-port")
            ok = Number(value, 1, options.mainPort);
        else if (arg == "--second-port")
            ok = Number(value, 1, options.secondPort);
        else if (arg == "--sessions")
            ok = Number(value, 1, options.sessions);
        else if (arg == "--accounts")
            ok = Number(value, 1, options.accounts);
        else if (arg == "--sockets")
            ok = Number(value, 1, options.sockets) && options.sockets <= 250 * 256;
        else if (arg == "--duration")
            ok = Number(value, 1, options.durationS);
        else if (arg == "--storm")
            ok = Number(value, 0, options.storm);
        else if (arg == "--dns-window")
            ok = Number(value, 0, options.dnsWindowS);
        else if (arg == "--pid")
            ok = Number(value, 1, options.pid);
        else if (arg == "--window")
            ok = Number(value, 1, options.window);
        else if (arg == "--retry-ms")
            ok = Number(value, 1, options.retryMs);
        else if (arg == "--storm-retry-ms")
            ok = Number(value, 1, options.stormRetryMs);
        else if (arg == "--ack-timeout-ms")
            ok = Number(value, 1, options.ackTimeoutMs);
        else if (arg == "--span-ms")
            ok = Number(value, 200, options.spanMs);
        else if (arg == "--tick-ms")
            ok = Number(value, 1, options.tickMs);
        else {
            std::fprintf(stderr, "qeld-load: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "qeld-load: bad value for %s: %s\n", arg.c_str(), value);
            return 2;
        }
    }
    return Load(options).Run();
}
