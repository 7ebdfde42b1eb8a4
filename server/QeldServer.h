#pragma once

#include "ddns/LoginRequest.h"
#include "server/PasswordVerifier.h"
#include "server/Store.h"
#include "server/VerifiedPasswordCache.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class Clock;

// The server side of the protocol on UDP: logins on the main port, heartbeats on the
// second, sessions and domain claims kept in a Store. One thread runs Poll (or Run);
// Stop may come from any thread.
//
// Passwords are checked on a thread of their own (PasswordVerifier), so a login costs the
// loop no Argon2id time; one the server verified before re-checks from a keyed-hash cache
// in microseconds, which is what absorbs a storm of returning clients. Heartbeats touch
// only memory; their times reach the store once a second.
//
// An admin's change to an account (password, domains) sends its live sessions a relogin
// request within a second, so they learn of it; a changed offer asks every session in
// answer to its next heartbeat, which spreads their logins over a report span.
//
// Heartbeat rule: a known key from its session's address and port refreshes the session.
// From elsewhere it moves the session (NAT rebinding) only when the session's own address
// has been silent for a whole report span; while that address is alive such a heartbeat
// is a replay and is ignored without an answer.
//
// One session per client: a login from the address and port of a live session of the same
// account gets that session again until its first heartbeat (a resend whose reply was
// lost), and replaces it after. An unknown key is asked to log in again unless its own
// client gave it up or holds a newer session from that address and port.
class QeldServer
{
public:
    enum class EndedDomains
    {
        Keep,    // the last address goes on being answered
        Withdraw // no answer once the claiming session has ended
    };

    struct Config
    {
        std::string listen = "0.0.0.0"; // IPv4 or IPv6 text
        int mainPort = 9994;            // 0: the system picks
        int secondPort = 9993;
        int reportSpanMs = 60000;
        int reloginHours = 24;
        std::string server1; // public names handed to clients; empty: none
        std::string server2;
        // When set, accepted accounts are sent to these servers (code 7) instead.
        std::string redirect1;
        std::string redirect2;
        EndedDomains endedDomains = EndedDomains::Keep;
        // Failed logins allowed per source address and per account in one window.
        int failuresPerSource = 5;
        int failuresPerAccount = 10;
        std::uint32_t failureWindowMs = 60000;
        // Password checks queued or running at once; more logins wait for the client's
        // resend. And the share one source address may hold of them.
        int checksWaiting = 64;
        int checksPerSource = 4;
    };

    struct Counters
    {
        std::uint64_t dropped = 0; // malformed, oversized or unknown
        std::uint64_t refused = 0;
        std::uint64_t limited = 0;
        std::uint64_t accepted = 0;
        std::uint64_t heartbeats = 0;
        std::uint64_t replays = 0;
        std::uint64_t moves = 0;
        std::uint64_t relogins = 0;      // to heartbeats with an unknown key
        std::uint64_t adminRelogins = 0; // to sessions whose account an admin changed
        std::uint64_t busy = 0;          // logins left for a resend: too many checks waiting
        std::uint64_t ended = 0;
    };

    static constexpr int kRefusedCode = 3;
    static constexpr int kLimitedCode = 5;
    static constexpr std::string_view kRefusedText = "用户名或密码错误";
    static constexpr std::string_view kLimitedText = "登录失败次数过多，请稍后再试";
    // Longer datagrams are dropped unread; the client's login buffer is larger, but no
    // real account's request comes near it.
    static constexpr size_t kMaxDatagram = 16384;
    static constexpr size_t kMaxFailureEntries = 16384;
    static constexpr size_t kMaxAccountLength = 64;
    // Heartbeat times are written at most this often, at most this many at once.
    static constexpr std::uint32_t kHeardWriteMs = 50;
    static constexpr size_t kHeardBatch = 128;

    using ChangeCallback = std::function<void(const std::string& domain)>;
    // priority: syslog's (LOG_INFO for the course of sessions, LOG_NOTICE for refusals,
    // LOG_WARNING for what the store did not take).
    using LogSink = std::function<void(int priority, const std::string& line)>;

    QeldServer(Store& store, Clock& clock, Config config);
    ~QeldServer();
    QeldServer(const QeldServer&) = delete;
    QeldServer& operator=(const QeldServer&) = delete;

    // Binds both ports. False with the reason in error.
    bool Open(std::string& error);
    int MainPort() const { return m_mainPort; }
    int SecondPort() const { return m_secondPort; }

    // Fired on the server's thread when a domain's address or liveness changes.
    void SetChangeCallback(ChangeCallback callback) { m_onChange = std::move(callback); }
    // Fired on the server's thread, within a second, when an admin changed the store
    // (accounts, domains, the offer, a kicked session), also from another process.
    void SetAdminChangeCallback(std::function<void()> callback)
    {
        m_onAdminChange = std::move(callback);
    }
    void SetLogSink(LogSink sink) { m_log = std::move(sink); }

    // Handles what has arrived, waiting up to timeoutMs for the first datagram (and for
    // password checks under way), then ends silent sessions. Returns the number of
    // datagrams and finished checks handled.
    int Poll(int timeoutMs = 0);
    void Run();
    void Stop();

    // What DNS answers for a domain under the configured rule; empty: no answer.
    std::string AnswerFor(const Store::Domain& domain) const;
    static std::string AnswerFor(const Store::Domain& domain, EndedDomains rule);

    const Counters& Stats() const { return m_counters; }

    // One datagram as if it had arrived; the answer, if any, is written to reply. For
    // the fuzzer and for tests of the rules without sockets: before Open, passwords are
    // checked right here.
    struct Source
    {
        sockaddr_storage address{};
        socklen_t length = 0;
    };
    void Handle(bool onSecondPort, std::string_view datagram, const Source& from,
                std::string& reply);

private:
    struct Live
    {
        std::string account;
        std::string address;
        int port = 0;
        std::uint32_t lastHeardMs = 0;
        bool askRelogin = false;    // answer the next heartbeat with a relogin request
        bool heartbeatSeen = false; // false: the client may not have got the login reply
        // A list through the sessions in the order last heard, oldest first: the silence
        // check and the writing of heartbeat times look at its ends only.
        const std::string* key = nullptr; // the map's own
        Live* older = nullptr;
        Live* newer = nullptr;
    };

    struct StringHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view text) const
        {
            return std::hash<std::string_view>{}(text);
        }
    };

    struct Failures
    {
        int count = 0;
        std::uint32_t since = 0;
    };
    using AddressKey = std::array<unsigned char, 17>; // family and up to 16 bytes

    // A login whose password is being checked.
    struct Waiting
    {
        LoginRequest request;
        Source from;
        size_t datagramSize = 0;
        std::string hash;
    };

    static AddressKey SourceKey(const Source& from);
    void HandleLogin(std::string_view datagram, const Source& from, std::string& reply);
    void FinishLogin(const LoginRequest& request, const Source& from, size_t datagramSize,
                     bool passwordOk, std::string& reply);
    void TakeChecked();
    void AdminChanged();
    void SendTo(int fd, std::string_view bytes, const std::string& address, int port);
    void WriteHeard(); // the next batch of heartbeat times
    using LiveMap = std::unordered_map<std::string, Live, StringHash, std::equal_to<>>;
    Live& AddLive(const std::string& key, Live live);
    // Family, address and port, as bytes: looked up without allocating.
    using EndpointKey = std::array<unsigned char, 19>;
    struct EndpointHash
    {
        size_t operator()(const EndpointKey& key) const
        {
            return std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
        }
    };
    static EndpointKey EndpointOf(const Source& from);
    static EndpointKey EndpointOf(const std::string& address, int port);
    void Unindex(const std::string& key, const Live& live);
    void DropLive(LiveMap::iterator entry);
    void Heard(Live& live);
    void Append(Live& live);
    void Unlink(Live& live);
    void HandleOffline(std::string_view datagram, const Source& from);
    void HandleHeartbeat(std::string_view datagram, const Source& from, std::string& reply);
    void Sweep();
    void Retire(const std::string& key);
    void EndSession(const std::string& key, const char* why);
    void PointDomains(const std::string& key, const Live& live);
    void Changed(const std::string& domain);
    void Log(int priority, const std::string& line);
    void NoteFailure(Failures& failures);
    std::string NewKey() const;
    std::string RefusalWithin(int code, std::string_view text, size_t limit) const;
    void Receive(int fd, bool onSecondPort);

    Store& m_store;
    Clock& m_clock;
    Config m_config;
    int m_mainFd = -1;
    int m_secondFd = -1;
    int m_wakeFd = -1;
    int m_mainPort = 0;
    int m_secondPort = 0;
    std::atomic<bool> m_stop{false};
    ChangeCallback m_onChange;
    std::function<void()> m_onAdminChange;
    LogSink m_log;
    Counters m_counters;
    LiveMap m_live; // its nodes stay put: the list points into them
    // The session last started from each address and port: a client holds one at a time.
    std::unordered_map<EndpointKey, std::string, EndpointHash> m_byEndpoint;
    // Keys their own client gave up (its offline notice, its new login): a late copy of one
    // of their heartbeats gets no relogin request, which would end the client's new session.
    // Kept five report spans, at most kMaxRetired of them.
    static constexpr size_t kMaxRetired = 65536;
    std::unordered_set<std::string, StringHash, std::equal_to<>> m_retired;
    std::deque<std::pair<std::uint32_t, std::string>> m_retiredOrder;
    Live* m_oldest = nullptr;
    Live* m_newest = nullptr;
    Live* m_unwritten = nullptr; // the first heard since its time was written; on: all
    std::vector<Store::Heard> m_heard;
    std::uint32_t m_lastWriteMs = 0;
    PasswordVerifier m_verifier;
    bool m_checkAside = false; // after Open: on the verifier's thread
    VerifiedPasswordCache m_verified;
    std::unordered_map<std::uint64_t, Waiting> m_waiting;
    std::uint64_t m_nextCheck = 0;
    Store::Offer m_offer;
    std::map<AddressKey, Failures> m_sourceFailures;
    std::map<std::string, Failures, std::less<>> m_accountFailures;
    // Built once: a limited source costs no allocation.
    std::string m_limitedReply;
    std::string m_limitedBare;
    std::vector<char> m_buffer;
    std::string m_reply;
    std::uint32_t m_lastSweepMs = 0;
    std::int64_t m_changeCount = -1;
};
