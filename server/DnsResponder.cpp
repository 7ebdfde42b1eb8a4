/*
 * Serves authoritative answers for the configured zones from an in-memory table of lower-case
 * names to IPv4 addresses. SetAddress and Withdraw, called from other threads, change that table
 * under an exclusive lock, keep counts of interior names beneath stored domains and bump the
 * serial; Answer reads them under a shared lock. Start binds UDP and TCP on one port plus an
 * eventfd and starts a thread running Run. Run polls every descriptor, hands UDP to ServeUdp in
 * batches and each TCP connection to ServeTcp, and drops idle connections. Stop signals the
 * eventfd, joins the thread and closes everything.
 */
#include "server/DnsResponder.h"

#include <ldns/ldns.h>

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Fixed DNS header size; a datagram shorter than this gets no reply at all.
constexpr std::size_t kHeader = 12;
constexpr std::size_t kMaxTcpOut = 128 * 1024; // stop reading a peer that does not read
constexpr std::uint32_t kNegativeTtl = 60;
// With 32 datagrams per batch, this allows eight recvmmsg rounds per wake.
constexpr int kUdpBurst = 256; // datagrams per wake before TCP gets its turn

// Lowers ASCII letters only, so every other byte passes through unchanged whatever the locale.
std::string ToLower(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The name as dotted lower case without the trailing dot. Bytes a host name never holds
// are escaped, so they can never match a domain of ours.
std::string LowerName(const ldns_rdf* dname)
{
    std::string out;
    const std::uint8_t* p = ldns_rdf_data(dname);
    const std::size_t size = ldns_rdf_size(dname);
    std::size_t i = 0;
    while (i < size) {
        const std::size_t len = p[i++];
        if (len == 0 || i + len > size)
            break;
        if (!out.empty())
            out += '.';
        for (std::size_t k = 0; k < len; ++k) {
            char c = static_cast<char>(p[i + k]);
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            const bool plain =
                (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!plain)
                out += '\\';
            out += c;
        }
        i += len;
    }
    return out;
}

// Builds an ldns name, appending the root dot when it is missing so the text is read as absolute.
// The result is newly allocated: callers either push it into a record or free it.
ldns_rdf* Dname(const std::string& name)
{
    return ldns_dname_new_frm_str((name.empty() || name.back() != '.') ? (name + ".").c_str()
                                                                       : name.c_str());
}

// Starts an IN-class record that holds a copy of the owner, so the caller keeps its own owner;
// rdata is pushed afterwards.
ldns_rr* NewRr(const ldns_rdf* owner, ldns_rr_type type, std::uint32_t ttl)
{
    ldns_rr* rr = ldns_rr_new();
    ldns_rr_set_owner(rr, ldns_rdf_clone(owner));
    ldns_rr_set_type(rr, type);
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(rr, ttl);
    return rr;
}

// A header-only reply for a query too broken to parse: its id and opcode, no sections.
std::vector<std::uint8_t> HeaderReply(const std::uint8_t* query, std::uint8_t rcode)
{
    // Twelve zero bytes with the query's id copied and QR set. Masking byte 2 with 0x78 keeps the
    // four opcode bits and clears AA, TC and RD; all counts stay zero.
    std::vector<std::uint8_t> out(kHeader, 0);
    out[0] = query[0];
    out[1] = query[1];
    out[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x78)); // QR, the opcode
    out[3] = rcode;
    return out;
}

// Lets PktPtr free packets on every return path of Answer.
struct PktDeleter
{
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktDeleter>;

// Serializes a packet by copying ldns's malloc'd buffer into a vector and freeing it. An encoding
// failure yields an empty vector, which both transports treat as no reply.
std::vector<std::uint8_t> ToWire(const ldns_pkt* pkt)
{
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    if (ldns_pkt2wire(&wire, pkt, &size) != LDNS_STATUS_OK) {
        free(wire);
        return {};
    }
    std::vector<std::uint8_t> out(wire, wire + size);
    free(wire);
    return out;
}

} // namespace

// Datagrams in and answers out, one system call each way per batch; allocated once.
struct DnsResponder::UdpBatch
{
    // 32 slots of 4096 bytes each. The in, from, inIov and inMsg arrays are indexed together, so
    // slot i's buffer, sender address and iovec belong to one datagram. Replies are packed from
    // index zero and point back at the sender's slot.
    static constexpr int kSize = 32;
    std::array<std::array<std::uint8_t, 4096>, kSize> in;
    std::array<sockaddr_storage, kSize> from;
    std::array<iovec, kSize> inIov;
    std::array<iovec, kSize> outIov;
    std::array<mmsghdr, kSize> inMsg;
    std::array<mmsghdr, kSize> outMsg;
    std::array<std::vector<std::uint8_t>, kSize> replies;
};

// One accepted TCP client: unparsed bytes come in, and length-prefixed replies go out, with outOff
// marking how much has been sent. lastActive is kept in m_clock milliseconds.
struct DnsResponder::Connection
{
    int fd = -1;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    std::size_t outOff = 0;
    std::uint32_t lastActive = 0;
};

namespace {

// True once the buffer holds a whole two-byte length prefix plus that many bytes. For example, 00
// 05 followed by five bytes is a query; 00 05 followed by four is not.
bool HasQuery(const std::vector<std::uint8_t>& in)
{
    return in.size() >= 2 && in.size() - 2 >= ((std::size_t(in[0]) << 8) | in[1]);
}

} // namespace

// The serial starts at wall-clock seconds, and every table change bumps it.
DnsResponder::DnsResponder(Config config)
    : m_config(std::move(config)), m_clock(m_config.clock ? *m_config.clock : Clock::System()),
      m_batch(std::make_unique<UdpBatch>()),
      m_serial(static_cast<std::uint32_t>(std::time(nullptr)))
{
    // Zones are stored lower case without a trailing dot, so ZoneOf can compare them directly with
    // names from LowerName and ToLower.
    for (auto& z : m_config.zones) {
        z = ToLower(z);
        if (!z.empty() && z.back() == '.')
            z.pop_back();
    }
    // This way NS answers always carry at least the primary.
    if (m_config.nameServers.empty())
        m_config.nameServers.push_back(m_config.primary);
}

DnsResponder::~DnsResponder()
{
    Stop();
}

void DnsResponder::Log(const std::string& line) const
{
    if (m_config.log)
        m_config.log(line);
}

bool DnsResponder::Start(std::string& error)
{
    // A second Start while the thread runs is a no-op that reports success.
    if (m_thread.joinable())
        return true;
    sockaddr_storage ss{};
    socklen_t len = 0;
    const std::uint16_t port = htons(static_cast<std::uint16_t>(m_config.port));
    // A colon marks an IPv6 literal; everything else is parsed as IPv4.
    if (m_config.address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = port;
        if (inet_pton(AF_INET6, m_config.address.c_str(), &a->sin6_addr) != 1) {
            error = "bad listen address " + m_config.address;
            return false;
        }
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = port;
        if (inet_pton(AF_INET, m_config.address.c_str(), &a->sin_addr) != 1) {
            error = "bad listen address " + m_config.address;
            return false;
        }
        len = sizeof(*a);
    }
    // Closes every descriptor opened so far and resets it to -1, so a failed Start leaves no
    // sockets behind.
    auto fail = [&](const char* what) {
        error = std::string(what) + ": " + std::strerror(errno);
        for (int* fd : {&m_udp, &m_tcp, &m_wake}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
        return false;
    };
    m_udp = socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_udp < 0)
        return fail("udp socket");
    if (bind(m_udp, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return fail("udp bind");
    // TCP takes the port UDP got, so that port 0 gives one port for both.
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof(bound);
    // Reads back the port actually bound, so the TCP bind and m_port both use it.
    getsockname(m_udp, reinterpret_cast<sockaddr*>(&bound), &boundLen);
    m_tcp = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_tcp < 0)
        return fail("tcp socket");
    const int one = 1;
    // Lets the TCP port be bound again right after a restart, even with connections still in
    // TIME_WAIT.
    setsockopt(m_tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(m_tcp, reinterpret_cast<sockaddr*>(&bound), boundLen) != 0)
        return fail("tcp bind");
    if (listen(m_tcp, 64) != 0)
        return fail("tcp listen");
    // Stop writes to this descriptor to end a pending poll early.
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0)
        return fail("eventfd");
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    m_stop = false;
    // m_stop is cleared before the thread starts, so a Start after Stop runs the loop again.
    m_thread = std::thread([this] { Run(); });
    Log("DNS responder on " + m_config.address + " port " + std::to_string(m_port));
    return true;
}

void DnsResponder::Stop()
{
    if (!m_thread.joinable())
        return;
    // Set before the eventfd write, so the loop, once woken, sees it and leaves.
    m_stop = true;
    const std::uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof(one));
    m_thread.join();
    // Only the loop thread touches connections, so they are closed after the join.
    for (auto& c : m_connections)
        close(c->fd);
    m_connections.clear();
    m_tcpCount = 0;
    for (int* fd : {&m_udp, &m_tcp, &m_wake}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// The longest matching zone wins. A name is inside zone z when it equals z or ends in "." followed
// by z. With zones "ex.net" and "dyn.ex.net", "a.dyn.ex.net" picks "dyn.ex.net", and "xex.net"
// matches neither.
const std::string* DnsResponder::ZoneOf(const std::string& name) const
{
    const std::string* best = nullptr;
    for (const auto& z : m_config.zones) {
        const bool inside = name == z || (name.size() > z.size() &&
                                          name.compare(name.size() - z.size(), z.size(), z) == 0 &&
                                          name[name.size() - z.size() - 1] == '.');
        if (inside && (!best || z.size() > best->size()))
            best = &z;
    }
    return best;
}

bool DnsResponder::SetAddress(const std::string& rawName, const std::string& ipv4)
{
    in_addr addr{};
    // Only dotted IPv4 is accepted; any other input, like a name outside every zone, returns false
    // and leaves the table as it was.
    if (inet_pton(AF_INET, ipv4.c_str(), &addr) != 1)
        return false;
    const std::string name = ToLower(rawName);
    const std::string* zone = ZoneOf(name);
    if (!zone)
        return false;
    std::unique_lock lock(m_mutex);
    // Setting the same address again changes nothing and keeps the serial.
    auto [it, added] = m_addresses.try_emplace(name, addr.s_addr);
    if (!added && it->second == addr.s_addr)
        return true;
    it->second = addr.s_addr;
    // Only a new name adds to the interior counts, once per ancestor strictly between it and its
    // zone apex. For example, "a.b.c.ex.net" in zone "ex.net" counts "b.c.ex.net" and "c.ex.net",
    // so those names answer NOERROR without records instead of NXDOMAIN.
    if (added) {
        for (auto dot = name.find('.');
             dot != std::string::npos && name.size() - dot - 1 > zone->size();
             dot = name.find('.', dot + 1)) {
            ++m_interior[name.substr(dot + 1)];
        }
    }
    ++m_serial;
    return true;
}

void DnsResponder::Withdraw(const std::string& rawName)
{
    // Mirrors SetAddress: removing an unknown name is a no-op. Each ancestor counted on insertion
    // is decremented, and its entry is erased when it reaches zero.
    const std::string name = ToLower(rawName);
    const std::string* zone = ZoneOf(name);
    std::unique_lock lock(m_mutex);
    if (m_addresses.erase(name) == 0)
        return;
    for (auto dot = name.find('.');
         zone && dot != std::string::npos && name.size() - dot - 1 > zone->size();
         dot = name.find('.', dot + 1)) {
        auto it = m_interior.find(name.substr(dot + 1));
        if (it != m_interior.end() && --it->second == 0)
            m_interior.erase(it);
    }
    ++m_serial;
}

std::vector<std::uint8_t> DnsResponder::Answer(const std::uint8_t* query, std::size_t size,
                                               bool tcp)
{
    // Fewer than twelve bytes carry no id to echo, so no reply is sent.
    if (size < kHeader)
        return {};
    if (query[2] & 0x80)
        return {}; // never answer a response
    ldns_pkt* parsed = nullptr;
    // ldns may hand back a partial packet on failure, so it is freed before the header-only
    // FORMERR.
    if (ldns_wire2pkt(&parsed, query, size) != LDNS_STATUS_OK) {
        ldns_pkt_free(parsed);
        return HeaderReply(query, LDNS_RCODE_FORMERR);
    }
    PktPtr q(parsed);
    // EDNS counts as present if ldns flags it or reports a nonzero UDP size.
    const bool edns = ldns_pkt_edns(q.get()) || ldns_pkt_edns_udp_size(q.get()) > 0;
    // For example, a UDP client offering 4096 with udpCap 1232 gets at most 1232 bytes. One
    // offering 300 still gets 512, and a client without EDNS gets 512.
    std::size_t maxSize = 512;
    if (tcp) {
        maxSize = 65535;
    } else if (edns) {
        maxSize = std::min<std::size_t>(std::max<std::size_t>(ldns_pkt_edns_udp_size(q.get()), 512),
                                        std::max<std::uint16_t>(m_config.udpCap, 512));
    }

    // The reply copies id, opcode, RD and CD from the query, and carries the question back only
    // when there was exactly one.
    PktPtr r(ldns_pkt_new());
    ldns_pkt_set_id(r.get(), ldns_pkt_id(q.get()));
    ldns_pkt_set_qr(r.get(), true);
    ldns_pkt_set_opcode(r.get(), ldns_pkt_get_opcode(q.get()));
    ldns_pkt_set_rd(r.get(), ldns_pkt_rd(q.get()));
    ldns_pkt_set_cd(r.get(), ldns_pkt_cd(q.get()));
    if (edns) {
        // Advertises our own cap, at least 512, and echoes the DO bit.
        ldns_pkt_set_edns_udp_size(r.get(), std::max<std::uint16_t>(m_config.udpCap, 512));
        ldns_pkt_set_edns_do(r.get(), ldns_pkt_edns_do(q.get()));
    }
    ldns_rr_list* questions = ldns_pkt_question(q.get());
    const std::size_t qdcount = questions ? ldns_rr_list_rr_count(questions) : 0;
    if (qdcount == 1) {
        ldns_pkt_push_rr(r.get(), LDNS_SECTION_QUESTION,
                         ldns_rr_clone(ldns_rr_list_rr(questions, 0)));
    }
    // Sets the rcode and serializes the reply. An answer over maxSize is emptied down to the
    // question and sent with TC set.
    auto finish = [&](ldns_pkt_rcode rcode) {
        ldns_pkt_set_rcode(r.get(), rcode);
        std::vector<std::uint8_t> wire = ToWire(r.get());
        if (wire.size() <= maxSize)
            return wire;
        // Too big for this transport: the question alone with TC, and the client asks over TCP.
        ldns_rr_list_deep_free(ldns_pkt_answer(r.get()));
        ldns_rr_list_deep_free(ldns_pkt_authority(r.get()));
        ldns_rr_list_deep_free(ldns_pkt_additional(r.get()));
        ldns_pkt_set_answer(r.get(), ldns_rr_list_new());
        ldns_pkt_set_authority(r.get(), ldns_rr_list_new());
        ldns_pkt_set_additional(r.get(), ldns_rr_list_new());
        ldns_pkt_set_ancount(r.get(), 0);
        ldns_pkt_set_nscount(r.get(), 0);
        ldns_pkt_set_arcount(r.get(), 0);
        ldns_pkt_set_tc(r.get(), true);
        return ToWire(r.get());
    };

    // Checks run in order: opcode, question count, EDNS version, class, then types this server
    // never serves. Each failure is answered with no records.
    if (ldns_pkt_get_opcode(q.get()) != LDNS_PACKET_QUERY)
        return finish(LDNS_RCODE_NOTIMPL);
    if (qdcount != 1)
        return finish(LDNS_RCODE_FORMERR);
    if (edns && ldns_pkt_edns_version(q.get()) != 0) {
        // BADVERS is 16: extended rcode 1 supplies the upper bits and header rcode 0 supplies the
        // lower four.
        ldns_pkt_set_edns_extended_rcode(r.get(), 1); // BADVERS with the header's 0
        return finish(LDNS_RCODE_NOERROR);
    }
    const ldns_rr* question = ldns_rr_list_rr(questions, 0);
    const ldns_rr_type type = ldns_rr_get_type(question);
    if (ldns_rr_get_class(question) != LDNS_RR_CLASS_IN)
        return finish(LDNS_RCODE_NOTIMPL);
    if (type == LDNS_RR_TYPE_AXFR || type == LDNS_RR_TYPE_IXFR || type == LDNS_RR_TYPE_MAILA ||
        type == LDNS_RR_TYPE_MAILB || type == LDNS_RR_TYPE_OPT) {
        return finish(LDNS_RCODE_NOTIMPL);
    }
    const ldns_rdf* owner = ldns_rr_owner(question);
    const std::string name = LowerName(owner);
    // Queries outside every zone are REFUSED without the AA bit; inside a zone, the answer is
    // authoritative.
    const std::string* zone = ZoneOf(name);
    if (!zone)
        return finish(LDNS_RCODE_REFUSED);
    ldns_pkt_set_aa(r.get(), true);

    // A name exists if it is the apex, holds an address, or has stored names beneath it. The table
    // and the serial are read under one shared lock, so the SOA matches the data answered.
    const bool apex = name == *zone;
    bool exists = apex;
    bool hasA = false;
    std::uint32_t address = 0;
    std::uint32_t serial = 0;
    {
        std::shared_lock lock(m_mutex);
        auto it = m_addresses.find(name);
        if (it != m_addresses.end()) {
            exists = hasA = true;
            address = it->second;
        } else if (m_interior.count(name)) {
            exists = true;
        }
        serial = m_serial.load();
    }

    // Builds an SOA for the given owner: primary, contact as mailbox, the captured serial, then
    // refresh 3600, retry 600, expire 604800 and minimum kNegativeTtl.
    auto soa = [&](const ldns_rdf* soaOwner, std::uint32_t ttl) {
        ldns_rr* rr = NewRr(soaOwner, LDNS_RR_TYPE_SOA, ttl);
        ldns_rr_push_rdf(rr, Dname(m_config.primary));
        ldns_rr_push_rdf(rr, Dname(m_config.contact));
        ldns_rr_push_rdf(rr, ldns_native2rdf_int32(LDNS_RDF_TYPE_INT32, serial));
        for (std::uint32_t v : {3600u, 600u, 604800u, kNegativeTtl}) {
            ldns_rr_push_rdf(rr, ldns_native2rdf_int32(LDNS_RDF_TYPE_PERIOD, v));
        }
        return rr;
    };
    const bool any = type == LDNS_RR_TYPE_ANY;
    bool answered = false;
    // An address record answers both A and ANY queries.
    if (hasA && (type == LDNS_RR_TYPE_A || any)) {
        ldns_rr* rr = NewRr(owner, LDNS_RR_TYPE_A, m_config.ttl);
        ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, &address));
        ldns_pkt_push_rr(r.get(), LDNS_SECTION_ANSWER, rr);
        answered = true;
    }
    // ANY gets one RRset, not everything (no amplification).
    if (apex && (type == LDNS_RR_TYPE_SOA || (any && !answered))) {
        // The apex SOA answers an SOA query, and also ANY when no A record was given.
        ldns_pkt_push_rr(r.get(), LDNS_SECTION_ANSWER, soa(owner, m_config.ttl));
        answered = true;
    }
    // NS at the apex lists each configured server, which is the primary alone when none were
    // configured.
    if (apex && type == LDNS_RR_TYPE_NS) {
        for (const auto& ns : m_config.nameServers) {
            ldns_rr* rr = NewRr(owner, LDNS_RR_TYPE_NS, m_config.ttl);
            ldns_rr_push_rdf(rr, Dname(ns));
            ldns_pkt_push_rr(r.get(), LDNS_SECTION_ANSWER, rr);
        }
        answered = true;
    }
    if (answered)
        return finish(LDNS_RCODE_NOERROR);
    // No record matched, so the apex SOA with the negative TTL goes into authority. The rcode is
    // NOERROR for an existing name and NXDOMAIN otherwise; for example, AAAA for a stored name
    // gets NOERROR with no answer.
    ldns_rdf* apexName = Dname(*zone);
    ldns_pkt_push_rr(r.get(), LDNS_SECTION_AUTHORITY, soa(apexName, kNegativeTtl));
    ldns_rdf_deep_free(apexName);
    return finish(exists ? LDNS_RCODE_NOERROR : LDNS_RCODE_NXDOMAIN);
}

void DnsResponder::Run()
{
    std::vector<pollfd> fds;
    while (!m_stop) {
        fds.clear();
        // Slots 0 to 2 are the eventfd, UDP and listener; connection i sits at 3 + i, in the order
        // of m_connections.
        fds.push_back({m_wake, POLLIN, 0});
        fds.push_back({m_udp, POLLIN, 0});
        fds.push_back({m_tcp, POLLIN, 0});
        for (auto& c : m_connections) {
            short events = 0;
            // Reading pauses once kMaxTcpOut unsent bytes are waiting, so a client that never
            // reads cannot grow the buffer.
            if (c->out.size() - c->outOff < kMaxTcpOut)
                events |= POLLIN;
            // Also with whole queries still queued: a writable socket wakes the loop for them.
            if (c->outOff < c->out.size() || HasQuery(c->in))
                events |= POLLOUT;
            fds.push_back({c->fd, events, 0});
        }
        // The idle timeout is measured on m_clock; waking often lets a test clock count.
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
            break;
        if (m_stop)
            break;
        if (fds[1].revents & POLLIN)
            ServeUdp();
        // One time stamp serves the whole sweep.
        const std::uint32_t now = m_clock.NowMs();
        std::size_t keep = 0;
        for (std::size_t i = 0; i < m_connections.size(); ++i) {
            auto& c = *m_connections[i];
            const short rev = fds[3 + i].revents;
            bool open = true;
            if (rev & (POLLIN | POLLOUT | POLLERR | POLLHUP)) {
                open = ServeTcp(c, rev & (POLLIN | POLLERR | POLLHUP), rev & POLLOUT);
            }
            // Signed: activity stamped after `now` was read is not idle.
            const auto idle = static_cast<std::int32_t>(now - c.lastActive);
            // For example, with tcpIdleMs 10000, a connection last active exactly 10000 ms before
            // now is closed.
            if (open && idle >= static_cast<std::int32_t>(m_config.tcpIdleMs))
                open = false;
            if (open) {
                // Compacts survivors in place while keeping their order; the resize then drops the
                // closed ones.
                m_connections[keep++] = std::move(m_connections[i]);
            } else {
                close(c.fd);
            }
        }
        m_connections.resize(keep);
        // Connections are accepted after the sweep, so new ones first get poll slots on the next
        // pass and fds indices stay aligned.
        if (fds[2].revents & POLLIN)
            AcceptTcp();
        // Published for TcpConnections callers on other threads.
        m_tcpCount = m_connections.size();
    }
}

void DnsResponder::ServeUdp()
{
    UdpBatch& b = *m_batch;
    // Up to eight rounds of 32 datagrams, stopping early when a round comes back short, since that
    // means the socket is drained.
    for (int round = 0; round < kUdpBurst / UdpBatch::kSize; ++round) {
        for (int i = 0; i < UdpBatch::kSize; ++i) {
            b.inIov[i] = {b.in[i].data(), b.in[i].size()};
            b.inMsg[i] = {};
            b.inMsg[i].msg_hdr.msg_name = &b.from[i];
            b.inMsg[i].msg_hdr.msg_namelen = sizeof(b.from[i]);
            b.inMsg[i].msg_hdr.msg_iov = &b.inIov[i];
            b.inMsg[i].msg_hdr.msg_iovlen = 1;
        }
        // An error or no datagram ends the burst.
        const int got = recvmmsg(m_udp, b.inMsg.data(), UdpBatch::kSize, MSG_DONTWAIT, nullptr);
        if (got <= 0)
            return;
        int out = 0;
        for (int i = 0; i < got; ++i) {
            // No query of ours needs more than the buffer: a longer one is dropped.
            if (b.inMsg[i].msg_hdr.msg_flags & MSG_TRUNC)
                continue;
            b.replies[out] = Answer(b.in[i].data(), b.inMsg[i].msg_len, false);
            // An empty answer means none is due, and the next datagram reuses the reply slot.
            if (b.replies[out].empty())
                continue;
            b.outIov[out] = {b.replies[out].data(), b.replies[out].size()};
            b.outMsg[out] = {};
            // The reply goes to the address in slot i, with the length the kernel reported for it.
            b.outMsg[out].msg_hdr.msg_name = &b.from[i];
            b.outMsg[out].msg_hdr.msg_namelen = b.inMsg[i].msg_hdr.msg_namelen;
            b.outMsg[out].msg_hdr.msg_iov = &b.outIov[out];
            b.outMsg[out].msg_hdr.msg_iovlen = 1;
            ++out;
        }
        // sendmmsg may send fewer replies than asked. On failure, the first unsent reply is
        // skipped, so the loop always advances.
        for (int sent = 0; sent < out;) {
            const int n = sendmmsg(m_udp, b.outMsg.data() + sent, out - sent, MSG_DONTWAIT);
            sent += n > 0 ? n : 1; // a peer we cannot answer costs only its own answer
        }
        if (got < UdpBatch::kSize)
            return;
    }
}

void DnsResponder::AcceptTcp()
{
    for (;;) {
        // Accepts until the backlog is empty; each new socket is nonblocking.
        const int fd = accept4(m_tcp, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (m_connections.size() >= m_config.maxTcpConnections) {
            close(fd); // full: the client retries later
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        // Idle time counts from the accept.
        c->lastActive = m_clock.NowMs();
        m_connections.push_back(std::move(c));
    }
}

bool DnsResponder::ServeTcp(Connection& c, bool readable, bool writable)
{
    if (readable) {
        // One recv per wake, up to 16 KiB; poll reports the socket readable again while data
        // remains.
        std::uint8_t buf[16384];
        const ssize_t got = recv(c.fd, buf, sizeof(buf), 0);
        // Zero bytes means the peer closed, and hard errors close the connection too; EAGAIN and
        // EINTR leave it open.
        if (got == 0)
            return false;
        if (got < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (got > 0) {
            c.lastActive = m_clock.NowMs();
            c.in.insert(c.in.end(), buf, buf + got);
        }
    }
    // Answer queued queries only while the peer reads what it already has.
    std::size_t off = 0;
    // Each query is a two-byte big-endian length followed by that many bytes, for example 00 1d
    // and then 29 bytes. Complete queries are answered in order until the output backlog reaches
    // kMaxTcpOut; a partial one waits for more input.
    while (c.out.size() - c.outOff < kMaxTcpOut && c.in.size() - off >= 2) {
        const std::size_t len = (std::size_t(c.in[off]) << 8) | c.in[off + 1];
        if (c.in.size() - off - 2 < len)
            break;
        std::vector<std::uint8_t> reply = Answer(c.in.data() + off + 2, len, true);
        off += 2 + len;
        if (reply.empty())
            continue;
        c.out.push_back(static_cast<std::uint8_t>(reply.size() >> 8));
        c.out.push_back(static_cast<std::uint8_t>(reply.size()));
        c.out.insert(c.out.end(), reply.begin(), reply.end());
        // A fresh reply forces a send attempt even when poll did not report the socket writable.
        writable = true;
    }
    // Consumed queries are removed in one erase after the loop, so off stays valid while
    // iterating.
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(off));
    if (writable && c.outOff < c.out.size()) {
        // One send per call; whatever remains waits for the next POLLOUT.
        const ssize_t sent =
            send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (sent > 0)
            c.outOff += static_cast<std::size_t>(sent);
        // Fully sent output resets the buffer, so out does not keep growing across replies.
        if (c.outOff == c.out.size()) {
            c.out.clear();
            c.outOff = 0;
        }
    }
    return true;
}
