#include "server/QeldServer.h"

#include "ddns/DdnsCodec.h"
#include "ddns/ServerCodec.h"
#include "platform/Clock.h"

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sodium.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>
#include <unordered_set>

namespace {

std::int64_t WallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Age on the wrapping clock. The clock only goes forward (it counts a suspend too), so a
// difference past half the wrap is weeks of sleep, not a time to come: read as negative it
// would keep silent sessions and failure limits for up to 24 more days.
std::int64_t Age(std::uint32_t now, std::uint32_t then)
{
    return static_cast<std::uint32_t>(now - then);
}

bool AddressText(const sockaddr_storage& address, std::string& text, int& port)
{
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof buffer);
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, buffer, sizeof buffer);
        port = ntohs(in6.sin6_port);
    } else {
        return false;
    }
    text = buffer;
    return true;
}

// The socket address of an IPv4 or IPv6 text; 0 for other text.
socklen_t SocketAddress(const std::string& address, int port, sockaddr_storage& out)
{
    out = {};
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        return sizeof in;
    }
    if (inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof in6;
    }
    return 0;
}

int BindUdp(const std::string& address, int& port, std::string& error)
{
    sockaddr_storage local{};
    socklen_t length = SocketAddress(address, port, local);
    auto& in = reinterpret_cast<sockaddr_in&>(local);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(local);
    if (length == 0) {
        error = "not an IP address: " + address;
        return -1;
    }
    const int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        error = "bind " + address + " port " + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    port = local.ss_family == AF_INET ? ntohs(in.sin_port) : ntohs(in6.sin6_port);
    // Room for a burst of logins (clients coming back together); forced where allowed.
    const int room = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return fd;
}

// Into the reply buffer the caller keeps, without taking its capacity away.
void Put(std::string& reply, const std::string& bytes)
{
    reply.assign(bytes.data(), bytes.size());
}

// Domain names compare as the store keeps them: lower case, no trailing dot.
std::string DomainName(std::string name)
{
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

} // namespace

QeldServer::QeldServer(Store& store, Clock& clock, Config config)
    : m_store(store), m_clock(clock), m_config(std::move(config)),
      m_verifier(static_cast<size_t>(std::max(1, m_config.checksWaiting))),
      m_buffer(kMaxDatagram + 1)
{
    // A span below 200 ms would have clients spin (they take such a span as 200 ms).
    if (m_config.reportSpanMs < 200)
        m_config.reportSpanMs = 200;
    m_limitedReply = ServerCodec::BuildRefusal(kLimitedCode, kLimitedText);
    m_limitedBare = ServerCodec::BuildRefusal(kLimitedCode, "");
    m_reply.reserve(kMaxDatagram);
    m_lastSweepMs = m_lastWriteMs = m_clock.NowMs();
}

QeldServer::~QeldServer()
{
    for (int fd : {m_mainFd, m_secondFd, m_wakeFd})
        if (fd >= 0)
            close(fd);
}

bool QeldServer::Open(std::string& error)
{
    if (sodium_init() < 0) {
        error = "libsodium cannot start";
        return false;
    }
    m_mainPort = m_config.mainPort;
    m_secondPort = m_config.secondPort;
    m_mainFd = BindUdp(m_config.listen, m_mainPort, error);
    if (m_mainFd < 0)
        return false;
    m_secondFd = BindUdp(m_config.listen, m_secondPort, error);
    if (m_secondFd < 0)
        return false;
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    if (!m_verifier.Start(error))
        return false;
    m_checkAside = true;
    // Sessions the store kept across a restart get five spans to speak again.
    const std::uint32_t now = m_clock.NowMs();
    for (const auto& session : m_store.Sessions())
        AddLive(session.key, {session.account, session.address, session.port, now});
    m_changeCount = m_store.ChangeCount();
    m_offer = m_store.CurrentOffer();
    return true;
}

void QeldServer::Run()
{
    while (!m_stop)
        Poll(1000);
    // The next start takes the sessions from the store: with their last heartbeats.
    while (m_unwritten)
        WriteHeard();
}

void QeldServer::Stop()
{
    m_stop = true;
    if (m_wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(m_wakeFd, &one, sizeof one);
    }
}

int QeldServer::Poll(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int handled = 0;
    for (int round = 0; round < 64; ++round) {
        // Past the first round, wait on only for password checks under way.
        int wait = 0;
        if (round == 0 || !m_waiting.empty())
            wait = static_cast<int>(
                std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())
                                              .count()));
        pollfd fds[4] = {{m_mainFd, POLLIN, 0},
                         {m_secondFd, POLLIN, 0},
                         {m_wakeFd, POLLIN, 0},
                         {m_checkAside ? m_verifier.Fd() : -1, POLLIN, 0}};
        if (poll(fds, 4, wait) <= 0)
            break;
        if (fds[2].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t n = read(m_wakeFd, &count, sizeof count);
            if (m_stop)
                break;
        }
        bool any = false;
        if (fds[3].revents & POLLIN) {
            const size_t before = m_waiting.size();
            TakeChecked();
            handled += static_cast<int>(before - m_waiting.size());
            any = true;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & POLLIN) {
                Receive(fds[i].fd, i == 1);
                ++handled;
                any = true;
            }
        }
        if (!any)
            break;
    }
    Sweep();
    return handled;
}

void QeldServer::Receive(int fd, bool onSecondPort)
{
    Source from;
    from.length = sizeof from.address;
    // MSG_TRUNC gives the real length: an oversized datagram is dropped unread.
    const ssize_t n = recvfrom(fd, m_buffer.data(), m_buffer.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from.address), &from.length);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) > kMaxDatagram) {
        ++m_counters.dropped;
        return;
    }
    m_reply.clear();
    Handle(onSecondPort, std::string_view(m_buffer.data(), static_cast<size_t>(n)), from, m_reply);
    if (!m_reply.empty())
        sendto(fd, m_reply.data(), m_reply.size(), 0,
               reinterpret_cast<const sockaddr*>(&from.address), from.length);
}

void QeldServer::Handle(bool onSecondPort, std::string_view datagram, const Source& from,
                        std::string& reply)
{
    if (datagram.size() > kMaxDatagram) {
        ++m_counters.dropped;
        return;
    }
    if (onSecondPort) {
        HandleHeartbeat(datagram, from, reply);
        return;
    }
    switch (ServerCodec::CommandOf(datagram)) {
    case CMD_LOGIN:
        HandleLogin(datagram, from, reply);
        break;
    case CMD_OFFLINE:
        HandleOffline(datagram, from);
        break;
    default:
        ++m_counters.dropped;
        break;
    }
}

void QeldServer::NoteFailure(Failures& failures)
{
    const std::uint32_t now = m_clock.NowMs();
    if (failures.count == 0 || Age(now, failures.since) >= m_config.failureWindowMs) {
        failures.count = 0;
        failures.since = now;
    }
    ++failures.count;
}

std::string QeldServer::RefusalWithin(int code, std::string_view text, size_t limit) const
{
    // A refusal never answers with more bytes than the request brought.
    std::string reply = ServerCodec::BuildRefusal(code, text);
    if (reply.size() > limit)
        Put(reply, ServerCodec::BuildRefusal(code, ""));
    if (reply.size() > limit)
        reply.clear();
    return reply;
}

QeldServer::AddressKey QeldServer::SourceKey(const Source& from)
{
    AddressKey key{};
    key[0] = static_cast<unsigned char>(from.address.ss_family);
    if (from.address.ss_family == AF_INET)
        std::memcpy(&key[1], &reinterpret_cast<const sockaddr_in&>(from.address).sin_addr, 4);
    else if (from.address.ss_family == AF_INET6)
        std::memcpy(&key[1], &reinterpret_cast<const sockaddr_in6&>(from.address).sin6_addr, 16);
    return key;
}

void QeldServer::HandleLogin(std::string_view datagram, const Source& from, std::string& reply)
{
    const std::uint32_t now = m_clock.NowMs();
    const AddressKey sourceKey = SourceKey(from);

    const auto limitedNow = [&](const Failures& f, int allowed) {
        return f.count >= allowed && Age(now, f.since) < m_config.failureWindowMs;
    };
    const auto answerLimited = [&] {
        ++m_counters.limited;
        if (m_limitedReply.size() <= datagram.size())
            reply = m_limitedReply;
        else if (m_limitedBare.size() <= datagram.size())
            reply = m_limitedBare;
    };

    if (const auto found = m_sourceFailures.find(sourceKey);
        found != m_sourceFailures.end() && limitedNow(found->second, m_config.failuresPerSource)) {
        answerLimited();
        return;
    }

    std::string address;
    int port = 0;
    const auto request = ServerCodec::ReadLoginRequest(datagram);
    if (!request || !AddressText(from.address, address, port)) {
        ++m_counters.dropped;
        return;
    }
    const std::string& account = request->userName;
    if (const auto found = m_accountFailures.find(account);
        found != m_accountFailures.end() &&
        limitedNow(found->second, m_config.failuresPerAccount)) {
        answerLimited();
        return;
    }

    const std::optional<std::string> hash = m_store.PasswordHash(account);
    if (hash && m_verified.Knows(account, *hash, request->password)) {
        FinishLogin(*request, from, datagram.size(), true, reply);
        return;
    }
    if (!m_checkAside) {
        // Without the thread an unknown account is not worth a stand-in check.
        const bool ok = hash && PasswordVerifier::Verify(*hash, request->password);
        if (ok)
            m_verified.Remember(account, *hash, request->password);
        FinishLogin(*request, from, datagram.size(), ok, reply);
        return;
    }
    // A resend of a login still being checked adds nothing: the one answer serves both. And
    // one source cannot take the whole queue; a login left out is resent by its client.
    int fromSource = 0;
    for (const auto& [id, waiting] : m_waiting) {
        if (SourceKey(waiting.from) != sourceKey)
            continue;
        if (waiting.from.length == from.length &&
            std::memcmp(&waiting.from.address, &from.address, from.length) == 0 &&
            waiting.request.userName == account)
            return;
        ++fromSource;
    }
    PasswordVerifier::Job job;
    job.id = ++m_nextCheck;
    job.hash = hash.value_or("");
    job.password = request->password;
    if (fromSource >= m_config.checksPerSource || !m_verifier.Submit(std::move(job))) {
        ++m_counters.busy;
        return;
    }
    m_waiting[m_nextCheck] = {*request, from, datagram.size(), hash.value_or("")};
}

void QeldServer::TakeChecked()
{
    for (auto& job : m_verifier.TakeDone()) {
        const auto found = m_waiting.find(job.id);
        if (found == m_waiting.end())
            continue;
        Waiting waiting = std::move(found->second);
        m_waiting.erase(found);
        if (job.ok)
            m_verified.Remember(waiting.request.userName, waiting.hash, waiting.request.password);
        m_reply.clear();
        FinishLogin(waiting.request, waiting.from, waiting.datagramSize, job.ok, m_reply);
        if (!m_reply.empty())
            sendto(m_mainFd, m_reply.data(), m_reply.size(), 0,
                   reinterpret_cast<const sockaddr*>(&waiting.from.address), waiting.from.length);
    }
}

void QeldServer::FinishLogin(const LoginRequest& request, const Source& from, size_t datagramSize,
                             bool passwordOk, std::string& reply)
{
    const std::uint32_t now = m_clock.NowMs();
    const AddressKey sourceKey = SourceKey(from);
    const std::string& account = request.userName;
    std::string address;
    int port = 0;
    if (!AddressText(from.address, address, port))
        return;
    if (!passwordOk) {
        ++m_counters.refused;
        // The tables are bounded: expired entries go first, and a full table forgets all.
        const auto bound = [&](auto& table) {
            if (table.size() < kMaxFailureEntries)
                return;
            std::erase_if(table, [&](const auto& e) {
                return Age(now, e.second.since) >= m_config.failureWindowMs;
            });
            if (table.size() >= kMaxFailureEntries)
                table.clear();
        };
        bound(m_sourceFailures);
        bound(m_accountFailures);
        NoteFailure(m_sourceFailures[sourceKey]);
        // No real account name is long; a long one costs its sender the source's count only.
        if (account.size() <= kMaxAccountLength)
            NoteFailure(m_accountFailures[account]);
        Log(LOG_NOTICE, "login refused for " + account + " from " + address);
        Put(reply, RefusalWithin(kRefusedCode, kRefusedText, datagramSize));
        return;
    }

    if (!m_config.redirect1.empty() || !m_config.redirect2.empty()) {
        // Only after the password: a stranger cannot have the redirect sent anywhere.
        Put(reply, ServerCodec::BuildRedirect(m_config.redirect1, m_config.redirect2));
        Log(LOG_INFO, "login of " + account + " from " + address + " sent to other servers");
        return;
    }

    // The same machine logging in again hands back its last key: that session ends.
    std::string previousKey;
    if (const auto old = m_live.find(request.clientKey);
        !request.clientKey.empty() && old != m_live.end() && old->second.account == account) {
        previousKey = request.clientKey;
        DropLive(old);
        m_store.EndSession(previousKey);
        Retire(previousKey);
        ++m_counters.ended;
    }

    // A client holds one session at a time, so a login from the address and port of a live
    // session of the same account comes from its holder. Before the first heartbeat that is
    // a resend whose reply may have been lost, or a copy of the request: it gets the same
    // session again, so whichever of the replies the client takes holds the live key.
    // Later it is a new login of that client, and the old session ends.
    Store::Session session;
    bool again = false;
    if (const auto at = m_byEndpoint.find(EndpointOf(from)); at != m_byEndpoint.end()) {
        const auto held = m_live.find(at->second);
        if (held != m_live.end() && held->second.account == account) {
            const auto stored =
                held->second.heartbeatSeen ? std::nullopt : m_store.FindSession(held->first);
            if (stored) {
                session = *stored;
                again = true;
                held->second.lastHeardMs = now;
                Heard(held->second);
            } else {
                previousKey = held->first;
                DropLive(held);
                m_store.EndSession(previousKey);
                Retire(previousKey);
                ++m_counters.ended;
                Log(LOG_INFO, "session " + previousKey + " of " + account +
                                  " ends: a new login from its address");
            }
        }
    }
    if (!again) {
        session.key = NewKey();
        session.account = account;
        session.machine = address;
        session.address = address;
        session.port = port;
        session.startedMs = WallMs();
        session.lastHeartbeatMs = session.startedMs;
        if (!m_store.PutSession(session)) {
            Log(LOG_WARNING, "the store did not take the session of " + account);
            ++m_counters.dropped;
            return;
        }
        AddLive(session.key, {account, address, port, now});
    }

    // What each requested domain pointed at before, for "also on".
    std::map<std::string, Store::Domain> before;
    for (const auto& wanted : request.domains) {
        const std::string name = DomainName(wanted.name);
        const auto domain = m_store.FindDomain(name);
        if (!domain || domain->account != account || before.contains(name))
            continue;
        before[name] = *domain;
        if (m_store.ClaimDomain(name, session) && (domain->address != address || !domain->live ||
                                                   m_config.endedDomains == EndedDomains::Withdraw))
            Changed(name);
    }

    LoginReply accepted;
    accepted.accepted = true;
    accepted.key = session.key;
    accepted.egress = address;
    accepted.reportSpan = m_config.reportSpanMs;
    accepted.reloginHours = m_config.reloginHours;
    accepted.server1 = m_config.server1;
    accepted.server2 = m_config.server2;
    const Store::Offer offer = m_store.CurrentOffer();
    accepted.version = offer.version;
    accepted.downloadUrl = offer.url;
    accepted.forceUpdate = !offer.version.empty() && offer.force;
    for (const auto& domain : m_store.DomainsOf(account)) {
        DomainInfo info;
        info.name = domain.name;
        info.level = domain.level;
        info.expiry = domain.expiry;
        info.resolvesHere = domain.claimedBy == session.key;
        // The other machine that claimed it last: the one before us, or the one after.
        const auto earlier = before.find(domain.name);
        const Store::Domain& other =
            info.resolvesHere && earlier != before.end() ? earlier->second : domain;
        if (!other.claimedBy.empty() && other.claimedBy != session.key &&
            other.claimedBy != previousKey)
            info.alsoOn = other.machine;
        accepted.domains.push_back(info);
    }
    Put(reply, ServerCodec::BuildAccepted(accepted));
    ++m_counters.accepted;
    Log(LOG_INFO, "login of " + account + " from " + address + (again ? " again" : "") +
                      ", session " + session.key);
}

void QeldServer::HandleOffline(std::string_view datagram, const Source& from)
{
    const std::string_view key = ServerCodec::ReadOfflineKey(datagram);
    const auto found = m_live.find(key);
    std::string address;
    int port = 0;
    // Only the session's own address may end it.
    if (found == m_live.end() || !AddressText(from.address, address, port) ||
        address != found->second.address) {
        ++m_counters.dropped;
        return;
    }
    const std::string ended = found->first;
    EndSession(ended, "offline notice");
    Retire(ended);
}

void QeldServer::Retire(const std::string& key)
{
    if (m_retiredOrder.size() >= kMaxRetired) {
        m_retired.erase(m_retiredOrder.front().second);
        m_retiredOrder.pop_front();
    }
    if (m_retired.insert(key).second)
        m_retiredOrder.emplace_back(m_clock.NowMs(), key);
}

void QeldServer::HandleHeartbeat(std::string_view datagram, const Source& from, std::string& reply)
{
    const std::string_view key = ServerCodec::ReadHeartbeat(datagram);
    if (!ServerCodec::IsKeyText(key)) {
        ++m_counters.dropped;
        return;
    }
    const auto found = m_live.find(key);
    if (found == m_live.end()) {
        // Its sender holds a newer session from this address and port: this is a late copy
        // of a heartbeat of its last one, and a relogin request would end the new one.
        if (m_retired.contains(key) || m_byEndpoint.contains(EndpointOf(from))) {
            ++m_counters.replays;
            return;
        }
        // Never more bytes than came: a short key gets nothing.
        if (key.size() >= ServerCodec::ReloginRequest().size()) {
            reply = ServerCodec::ReloginRequest();
            ++m_counters.relogins;
        } else {
            ++m_counters.dropped;
        }
        return;
    }
    std::string address;
    int port = 0;
    if (!AddressText(from.address, address, port))
        return;
    Live& live = found->second;
    const std::uint32_t now = m_clock.NowMs();
    if (address != live.address || port != live.port) {
        if (Age(now, live.lastHeardMs) < m_config.reportSpanMs) {
            ++m_counters.replays;
            return;
        }
        Log(LOG_INFO, "session " + found->first + " moves from " + live.address + " to " + address);
        Unindex(found->first, live);
        live.address = address;
        live.port = port;
        m_byEndpoint[EndpointOf(address, port)] = found->first;
        ++m_counters.moves;
        PointDomains(found->first, live);
    }
    live.lastHeardMs = now;
    live.heartbeatSeen = true;
    Heard(live);
    ++m_counters.heartbeats;
    if (live.askRelogin) {
        live.askRelogin = false;
        ++m_counters.adminRelogins;
        reply = ServerCodec::ReloginRequest();
        return;
    }
    reply = ServerCodec::HeartbeatAck();
}

void QeldServer::PointDomains(const std::string& key, const Live& live)
{
    auto session = m_store.FindSession(key);
    if (!session)
        return;
    session->address = live.address;
    session->port = live.port;
    m_store.PutSession(*session);
    for (const auto& domain : m_store.DomainsOf(live.account)) {
        if (domain.claimedBy != key)
            continue;
        if (m_store.ClaimDomain(domain.name, *session) && domain.address != live.address)
            Changed(domain.name);
    }
}

void QeldServer::EndSession(const std::string& key, const char* why)
{
    const auto found = m_live.find(key);
    if (found == m_live.end())
        return;
    const std::string account = found->second.account;
    const std::string ended = key; // key may live in the entry erased below
    DropLive(found);
    std::vector<std::string> claimed;
    for (const auto& domain : m_store.DomainsOf(account))
        if (domain.claimedBy == ended)
            claimed.push_back(domain.name);
    m_store.EndSession(ended);
    ++m_counters.ended;
    Log(LOG_INFO, "session " + ended + " of " + account + " ends: " + why);
    for (const auto& name : claimed)
        Changed(name);
}

void QeldServer::Sweep()
{
    // The sessions heard longest ago lead the list: only they can have gone silent.
    const std::uint32_t now = m_clock.NowMs();
    const std::int64_t limit = 5LL * m_config.reportSpanMs;
    while (m_oldest && Age(now, m_oldest->lastHeardMs) > limit) {
        const Live* silent = m_oldest;
        EndSession(*silent->key, "silent for five report spans");
        if (m_oldest == silent)
            break; // not in the map: never, but no endless loop for it either
    }

    while (!m_retiredOrder.empty() && Age(now, m_retiredOrder.front().first) > limit) {
        m_retired.erase(m_retiredOrder.front().second);
        m_retiredOrder.pop_front();
    }

    // Heartbeat times go to the store in small batches, each too short to hold a heartbeat
    // up for long.
    if (m_unwritten && Age(now, m_lastWriteMs) >= kHeardWriteMs) {
        m_lastWriteMs = now;
        WriteHeard();
    }

    // An admin's change, also from qeldctl in another process, shows in the store's count.
    if (Age(now, m_lastSweepMs) >= 1000) {
        m_lastSweepMs = now;
        if (m_store.ChangeCount() != m_changeCount)
            AdminChanged();
    }
}

void QeldServer::WriteHeard()
{
    const std::uint32_t now = m_clock.NowMs();
    const std::int64_t wallNow = WallMs();
    m_heard.clear();
    for (; m_unwritten && m_heard.size() < kHeardBatch; m_unwritten = m_unwritten->newer)
        m_heard.push_back({*m_unwritten->key, wallNow - Age(now, m_unwritten->lastHeardMs)});
    if (!m_store.NoteHeartbeats(m_heard))
        Log(LOG_WARNING,
            "the store did not take " + std::to_string(m_heard.size()) + " heartbeat times");
}

QeldServer::Live& QeldServer::AddLive(const std::string& key, Live live)
{
    const auto [entry, added] = m_live.emplace(key, std::move(live));
    entry->second.key = &entry->first;
    Append(entry->second);
    m_byEndpoint[EndpointOf(entry->second.address, entry->second.port)] = key;
    return entry->second;
}

QeldServer::EndpointKey QeldServer::EndpointOf(const Source& from)
{
    EndpointKey key{};
    const AddressKey address = SourceKey(from);
    std::memcpy(key.data(), address.data(), address.size());
    in_port_t port = 0;
    if (from.address.ss_family == AF_INET)
        port = reinterpret_cast<const sockaddr_in&>(from.address).sin_port;
    else if (from.address.ss_family == AF_INET6)
        port = reinterpret_cast<const sockaddr_in6&>(from.address).sin6_port;
    std::memcpy(key.data() + address.size(), &port, sizeof port);
    return key;
}

QeldServer::EndpointKey QeldServer::EndpointOf(const std::string& address, int port)
{
    Source source;
    source.length = SocketAddress(address, port, source.address);
    return EndpointOf(source);
}

void QeldServer::Unindex(const std::string& key, const Live& live)
{
    const auto at = m_byEndpoint.find(EndpointOf(live.address, live.port));
    if (at != m_byEndpoint.end() && at->second == key)
        m_byEndpoint.erase(at);
}

void QeldServer::DropLive(LiveMap::iterator entry)
{
    Unindex(entry->first, entry->second);
    Unlink(entry->second);
    m_live.erase(entry);
}

void QeldServer::Heard(Live& live)
{
    Unlink(live);
    Append(live);
}

void QeldServer::Append(Live& live)
{
    live.older = m_newest;
    live.newer = nullptr;
    (m_newest ? m_newest->newer : m_oldest) = &live;
    m_newest = &live;
    // Everything from m_unwritten on was heard since its time was last written.
    if (!m_unwritten)
        m_unwritten = &live;
}

void QeldServer::Unlink(Live& live)
{
    if (m_unwritten == &live)
        m_unwritten = live.newer;
    (live.older ? live.older->newer : m_oldest) = live.newer;
    (live.newer ? live.newer->older : m_newest) = live.older;
    live.older = live.newer = nullptr;
}

void QeldServer::AdminChanged()
{
    const std::vector<std::string> changed = m_store.AccountsChangedSince(m_changeCount);
    m_changeCount = m_store.ChangeCount();

    // Sessions an admin ended (or whose account went) are gone from the store.
    std::unordered_set<std::string> stored;
    for (auto& session : m_store.Sessions())
        stored.insert(std::move(session.key));
    std::vector<std::string> kicked;
    for (const auto& [key, live] : m_live)
        if (!stored.contains(key))
            kicked.push_back(key);
    for (const auto& key : kicked) {
        const auto found = m_live.find(key);
        const std::string account = found->second.account;
        DropLive(found);
        Log(LOG_INFO, "session " + key + " of " + account + " ends: ended by an admin");
        for (const auto& domain : m_store.DomainsOf(account))
            if (domain.claimedBy == key)
                Changed(domain.name);
    }

    // The rest learn of a new password, domain list or offer by logging in again.
    const Store::Offer offer = m_store.CurrentOffer();
    const bool everyone = offer.version != m_offer.version || offer.url != m_offer.url ||
                          offer.force != m_offer.force;
    m_offer = offer;
    // A changed account's sessions are asked now; for the offer, every session is asked in
    // answer to its next heartbeat, so the logins spread over a span instead of coming
    // all at once.
    const std::set<std::string, std::less<>> accounts(changed.begin(), changed.end());
    for (auto& [key, live] : m_live) {
        if (accounts.contains(live.account)) {
            SendTo(m_secondFd, ServerCodec::ReloginRequest(), live.address, live.port);
            ++m_counters.adminRelogins;
        } else if (everyone) {
            live.askRelogin = true;
        }
    }
    if (!accounts.empty())
        Log(LOG_INFO, "accounts changed: their sessions are asked to log in again");
    if (everyone)
        Log(LOG_INFO,
            "the offer changed: every session is asked to log in again at its next heartbeat");
    if (m_onAdminChange)
        m_onAdminChange();
}

void QeldServer::SendTo(int fd, std::string_view bytes, const std::string& address, int port)
{
    sockaddr_storage to{};
    const socklen_t length = SocketAddress(address, port, to);
    if (fd >= 0 && length > 0)
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), length);
}

void QeldServer::Changed(const std::string& domain)
{
    if (m_onChange)
        m_onChange(domain);
}

void QeldServer::Log(int priority, const std::string& line)
{
    if (m_log)
        m_log(priority, line);
}

std::string QeldServer::NewKey() const
{
    // Letters and digits, as long as the client's heartbeat room allows comfortably.
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (;;) {
        std::string key(16, '\0');
        for (char& c : key)
            c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
        if (!m_live.contains(key))
            return key;
    }
}

std::string QeldServer::AnswerFor(const Store::Domain& domain) const
{
    return AnswerFor(domain, m_config.endedDomains);
}

std::string QeldServer::AnswerFor(const Store::Domain& domain, EndedDomains rule)
{
    if (rule == EndedDomains::Withdraw && !domain.live)
        return {};
    return domain.address;
}
