/*
 * Keeps A records on a DNS primary in step with the names given here, by batched dynamic UPDATE
 * messages sent over TCP. SetAddress, Withdraw and WithdrawAnyway lowercase the name and pass it
 * to Change, which drops names outside the zone and records the wanted state in m_pending unless
 * it already matches m_published. Tick copies m_pending once its wait has passed and calls Send
 * outside the lock. Send builds one UPDATE holding a delete and an optional add per name,
 * TSIG-signs it when a key is set, sends it and checks the reply. On success Tick moves the batch
 * into m_published; on failure it reschedules with a doubling back-off.
 */
#include "server/DnsUpdater.h"

#include <ldns/ldns.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// ASCII-only lowercasing: bytes outside A to Z, including non-ASCII ones, pass through unchanged,
// so the result does not depend on the locale.
std::string ToLower(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Appends a dot when it is missing so ldns parses an absolute name; "a.zone" and "a.zone." give
// the same rdf. Returns null when ldns cannot parse the name, and the caller frees the result.
ldns_rdf* Dname(const std::string& name)
{
    return ldns_dname_new_frm_str((name.empty() || name.back() != '.') ? (name + ".").c_str()
                                                                       : name.c_str());
}

// Loops because recv on a stream socket may return fewer bytes than asked. Returns false on a
// closed peer (0) or an error or timeout (below 0), leaving the buffer partly filled.
bool ReadAll(int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t got = recv(fd, p, n, 0);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

// m_clock is a reference to the configured clock or the system clock, so a configured Clock must
// outlive the updater. m_retryMs starts at the first back-off step.
DnsUpdater::DnsUpdater(Config config)
    : m_config(std::move(config)), m_clock(m_config.clock ? *m_config.clock : Clock::System()),
      m_retryMs(m_config.firstRetryMs)
{
    // The zone is normalised once so that Change's suffix test compares lowercased names with a
    // lowercased, dotless zone; "Dyn.Example.NET." becomes "dyn.example.net".
    m_config.zone = ToLower(m_config.zone);
    if (!m_config.zone.empty() && m_config.zone.back() == '.')
        m_config.zone.pop_back();
}

void DnsUpdater::Log(int priority, const std::string& line) const
{
    if (m_config.log)
        m_config.log(priority, line);
}

void DnsUpdater::SetAddress(const std::string& name, const std::string& ipv4)
{
    in_addr addr{};
    // Text that is not a dotted IPv4 literal is dropped without a log line, so every address
    // reaching m_pending has already parsed once.
    if (inet_pton(AF_INET, ipv4.c_str(), &addr) != 1)
        return;
    Change(ToLower(name), ipv4);
}

void DnsUpdater::Withdraw(const std::string& name)
{
    // nullopt asks Send to delete the name's A RRset without adding one.
    Change(ToLower(name), std::nullopt);
}

void DnsUpdater::WithdrawAnyway(const std::string& name)
{
    // anyway makes Change queue the deletion even when m_published has no entry for the name.
    Change(ToLower(name), std::nullopt, true);
}

bool DnsUpdater::Flush()
{
    {
        std::lock_guard lock(m_mutex);
        // A zero wait measured from now makes Tick's due test pass at once, regardless of the
        // batch window or the back-off.
        m_waitFrom = m_clock.NowMs();
        m_waitMs = 0;
    }
    return Tick();
}

void DnsUpdater::Change(const std::string& name, const std::optional<std::string>& address,
                        bool anyway)
{
    // The primary refuses a whole update for one name outside its zone.
    const std::string& zone = m_config.zone;
    // With zone "dyn.example.net", "a.dyn.example.net" is inside: it is longer than zone plus one,
    // ends with the zone, and has a dot before it. "xdyn.example.net" fails the dot test. The zone
    // name itself is inside.
    const bool inside =
        name == zone || (name.size() > zone.size() + 1 &&
                         name.compare(name.size() - zone.size(), zone.size(), zone) == 0 &&
                         name[name.size() - zone.size() - 1] == '.');
    if (!inside) {
        Log(LOG_WARNING, "DNS update skips " + name + ": not in " + zone);
        return;
    }
    std::lock_guard lock(m_mutex);
    auto published = m_published.find(name);
    // For an address, "same" means it is already published. For a withdrawal, it means nothing is
    // published and the deletion is not forced.
    const bool same = address ? (published != m_published.end() && published->second == *address)
                              : (published == m_published.end() && !anyway);
    if (same) {
        m_pending.erase(name); // back to what the primary holds
        return;
    }
    // A later change to a name overwrites the pending one, so a batch carries only the last wanted
    // state per name.
    m_pending[name] = address;
    // Only the first change of a batch starts the window, so a steady stream of changes cannot
    // keep pushing the send back.
    if (!m_batchOpen) {
        m_batchOpen = true;
        // A retry already scheduled stays; a fresh batch waits to collect more changes.
        if (m_failures == 0) {
            m_waitFrom = m_clock.NowMs();
            // With batchMs 1000, a first change at 5000 ms makes Tick send at or after 6000 ms.
            m_waitMs = m_config.batchMs;
        }
    }
}

bool DnsUpdater::Pending() const
{
    std::lock_guard lock(m_mutex);
    return !m_pending.empty();
}

int DnsUpdater::UpdatesSent() const
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

int DnsUpdater::Failures() const
{
    std::lock_guard lock(m_mutex);
    return m_failures;
}

std::uint32_t DnsUpdater::NextAttemptMs() const
{
    std::lock_guard lock(m_mutex);
    return m_waitFrom + m_waitMs;
}

bool DnsUpdater::Tick()
{
    std::map<std::string, std::optional<std::string>> batch;
    {
        std::lock_guard lock(m_mutex);
        // An empty m_pending closes the batch, so the next Change starts a fresh window.
        if (m_pending.empty()) {
            m_batchOpen = false;
            return false;
        }
        // Unsigned subtraction keeps working when the 32-bit millisecond clock wraps: waitFrom
        // 0xFFFFFF00 and now 0x100 give 0x200 elapsed.
        if (m_clock.NowMs() - m_waitFrom < m_waitMs)
            return false;
        // A copy lets Send run without the lock, so Change calls from other threads are not
        // blocked by network waits.
        batch = m_pending;
    }
    std::string error;
    const bool ok = Send(batch, error);
    std::lock_guard lock(m_mutex);
    if (!ok) {
        // With firstRetryMs 1000 and maxRetryMs 60000, the waits are 1000, 2000, 4000 and so on up
        // to 32000, then 60000 from then on. The log reports the wait now in use, before it
        // doubles.
        ++m_failures;
        m_waitFrom = m_clock.NowMs();
        m_waitMs = m_retryMs;
        Log(LOG_WARNING, "DNS update to " + m_config.server + " failed (" + error + "), again in " +
                             std::to_string(m_retryMs) + " ms");
        m_retryMs = std::min(m_retryMs * 2, m_config.maxRetryMs);
        return false;
    }
    ++m_sent;
    // Success resets both the failure count and the back-off.
    m_failures = 0;
    m_retryMs = m_config.firstRetryMs;
    for (const auto& [name, address] : batch) {
        if (address) {
            m_published[name] = *address;
        } else {
            m_published.erase(name);
        }
        // A change made while this batch was under way stays pending.
        auto it = m_pending.find(name);
        if (it != m_pending.end() && it->second == address)
            m_pending.erase(it);
    }
    // Entries changed during the send start a new batch window from now.
    m_batchOpen = !m_pending.empty();
    if (m_batchOpen) {
        m_waitFrom = m_clock.NowMs();
        m_waitMs = m_config.batchMs;
    }
    return true;
}

bool DnsUpdater::Send(const std::map<std::string, std::optional<std::string>>& batch,
                      std::string& error)
{
    ldns_rr_list* updates = ldns_rr_list_new();
    for (const auto& [name, address] : batch) {
        ldns_rdf* owner = Dname(name);
        // A name ldns cannot parse gets no records in this message.
        if (!owner)
            continue;
        // Delete the name's A RRset, then add the new address.
        ldns_rr* del = ldns_rr_new();
        ldns_rr_set_owner(del, ldns_rdf_clone(owner));
        ldns_rr_set_type(del, LDNS_RR_TYPE_A);
        // Under RFC 2136, class ANY with TTL 0 and no rdata deletes the whole A RRset of the
        // owner. The class IN record below then adds the new address.
        ldns_rr_set_class(del, LDNS_RR_CLASS_ANY);
        ldns_rr_set_ttl(del, 0);
        ldns_rr_list_push_rr(updates, del);
        if (address) {
            in_addr addr{};
            inet_pton(AF_INET, address->c_str(), &addr);
            ldns_rr* add = ldns_rr_new();
            ldns_rr_set_owner(add, ldns_rdf_clone(owner));
            ldns_rr_set_type(add, LDNS_RR_TYPE_A);
            ldns_rr_set_class(add, LDNS_RR_CLASS_IN);
            ldns_rr_set_ttl(add, m_config.ttl);
            // The four bytes of s_addr, already in network order, form the A rdata.
            ldns_rr_push_rdf(add, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, &addr.s_addr));
            ldns_rr_list_push_rr(updates, add);
        }
        // Each RR got its own clone of the owner, so this copy is freed here.
        ldns_rdf_deep_free(owner);
    }
    ldns_pkt* pkt =
        ldns_update_pkt_new(Dname(m_config.zone), LDNS_RR_CLASS_IN, nullptr, updates, nullptr);
    ldns_rr_list_deep_free(updates);
    if (!pkt) {
        error = "cannot build the update";
        return false;
    }
    // The random id is checked against the answer later. RD is cleared because an UPDATE asks for
    // no recursion.
    ldns_pkt_set_random_id(pkt);
    ldns_pkt_set_rd(pkt, false);
    // An empty key name means the update is sent unsigned. Otherwise the key and algorithm names
    // get a trailing dot so they are absolute, as in "hmac-sha256.".
    const std::string keyName = m_config.keyName.empty() ? "" : m_config.keyName + ".";
    const std::string algorithm = m_config.keyAlgorithm + ".";
    if (!keyName.empty() && ldns_pkt_tsig_sign(pkt, keyName.c_str(), m_config.keySecret.c_str(),
                                               300, algorithm.c_str(), nullptr) != LDNS_STATUS_OK) {
        ldns_pkt_free(pkt);
        error = "cannot sign the update with key " + m_config.keyName;
        return false;
    }
    ldns_rdf* requestMac = nullptr;
    // The answer's TSIG is verified against the request MAC, so the MAC is cloned before pkt is
    // freed.
    if (ldns_pkt_tsig(pkt))
        requestMac = ldns_rdf_clone(ldns_rr_rdf(ldns_pkt_tsig(pkt), 3));
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    const ldns_status built = ldns_pkt2wire(&wire, pkt, &size);
    // The id is read before the packet is freed, so it can be matched against the answer.
    const std::uint16_t id = ldns_pkt_id(pkt);
    ldns_pkt_free(pkt);
    // Every exit from here frees the wire buffer and the request MAC, and sets error only on
    // failure.
    auto done = [&](bool ok, const std::string& why) {
        free(wire);
        if (requestMac)
            ldns_rdf_deep_free(requestMac);
        if (!ok)
            error = why;
        return ok;
    };
    // The TCP framing below has only two bytes for the length, so a larger message cannot be sent.
    if (built != LDNS_STATUS_OK || size > 65535)
        return done(false, "cannot encode the update");

    sockaddr_storage ss{};
    socklen_t len = 0;
    const std::uint16_t port = htons(static_cast<std::uint16_t>(m_config.port));
    // A colon means an IPv6 literal, and anything else is taken as IPv4; host names are not
    // resolved and fail inet_pton.
    if (m_config.server.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = port;
        if (inet_pton(AF_INET6, m_config.server.c_str(), &a->sin6_addr) != 1)
            return done(false, "bad server address");
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = port;
        if (inet_pton(AF_INET, m_config.server.c_str(), &a->sin_addr) != 1)
            return done(false, "bad server address");
        len = sizeof(*a);
    }
    const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return done(false, std::strerror(errno));
    // timeoutMs is split into seconds and microseconds, so 2500 becomes {2, 500000}. The limit
    // applies to each blocking send or receive.
    timeval tv{static_cast<time_t>(m_config.timeoutMs / 1000),
               static_cast<suseconds_t>((m_config.timeoutMs % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // DNS over TCP prefixes the message with its length in two big-endian bytes: 300 bytes gives
    // 0x01 0x2C.
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(size >> 8),
                                  static_cast<std::uint8_t>(size)};
    out.insert(out.end(), wire, wire + size);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        const std::string why = std::strerror(errno);
        close(fd);
        return done(false, why);
    }
    std::uint8_t lenBuf[2];
    std::vector<std::uint8_t> reply;
    bool got = ReadAll(fd, lenBuf, 2);
    if (got) {
        // The reply is read to exactly the length its two-byte prefix gives.
        reply.resize((std::size_t(lenBuf[0]) << 8) | lenBuf[1]);
        got = ReadAll(fd, reply.data(), reply.size());
    }
    close(fd);
    if (!got)
        return done(false, "no answer");
    ldns_pkt* answer = nullptr;
    if (ldns_wire2pkt(&answer, reply.data(), reply.size()) != LDNS_STATUS_OK) {
        ldns_pkt_free(answer);
        return done(false, "malformed answer");
    }
    // The answer must carry the QR bit and the id of the request.
    const bool sameId = ldns_pkt_id(answer) == id && ldns_pkt_qr(answer);
    const ldns_pkt_rcode rcode = ldns_pkt_get_rcode(answer);
    // Verification runs over the raw reply bytes and the request MAC.
    const bool signedOk =
        keyName.empty() || ldns_pkt_tsig_verify(answer, reply.data(), reply.size(), keyName.c_str(),
                                                m_config.keySecret.c_str(), requestMac);
    ldns_pkt_free(answer);
    // The rcode is checked before the signature, so an error answer the server did not sign still
    // reports its rcode.
    if (!sameId)
        return done(false, "answer to another message");
    if (rcode != LDNS_RCODE_NOERROR) {
        char* text = ldns_pkt_rcode2str(rcode);
        const std::string why = std::string("rcode ") + (text ? text : "?");
        free(text);
        return done(false, why);
    }
    if (!signedOk)
        return done(false, "answer not signed with the key");
    Log(LOG_INFO, "DNS update of " + std::to_string(batch.size()) + " name(s) accepted by " +
                      m_config.server);
    return done(true, "");
}
