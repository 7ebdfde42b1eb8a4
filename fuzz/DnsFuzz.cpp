// qeld's DNS port is open to anyone: whatever a query holds, the answer code reads nothing
// outside it, answers a response never, and answers anything else with nothing or a
// well-formed response to the same id that fits the transport (no amplification over UDP).
#include "fuzz/SeedMode.h"
#include "server/DnsResponder.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t kUdpCap = 1232;

DnsResponder::Config MakeConfig()
{
    DnsResponder::Config config;
    config.address = "127.0.0.1";
    config.zones = {"dyn.example.test", "Other.Example.Test."};
    config.primary = "ns1.example.test";
    config.contact = "hostmaster.example.test";
    // Enough name servers that an NS answer outgrows a plain UDP answer.
    for (int i = 0; i < 12; ++i)
        config.nameServers.push_back("a-rather-long-name-server-label-" + std::to_string(i) +
                                     ".host" + std::to_string(i) + ".example");
    config.udpCap = kUdpCap;
    return config;
}

struct World
{
    World()
    {
        responder.SetAddress("alice.dyn.example.test", "192.0.2.10");
        responder.SetAddress("deep.inside.dyn.example.test", "192.0.2.11");
        responder.SetAddress("bob.other.example.test", "198.51.100.7");
    }
    DnsResponder responder{MakeConfig()};
};

// The largest answer the query may have over UDP: 512 bytes, or what its EDNS offers up to
// the cap.
std::size_t UdpLimit(const std::uint8_t* query, std::size_t size)
{
    ldns_pkt* parsed = nullptr;
    std::size_t limit = 512;
    if (ldns_wire2pkt(&parsed, query, size) == LDNS_STATUS_OK &&
        (ldns_pkt_edns(parsed) || ldns_pkt_edns_udp_size(parsed) > 0))
        limit = std::clamp<std::size_t>(ldns_pkt_edns_udp_size(parsed), 512, kUdpCap);
    ldns_pkt_free(parsed);
    return limit;
}

std::string Query(const std::string& name, ldns_rr_type type, std::uint16_t id, bool edns)
{
    ldns_pkt* query = nullptr;
    if (ldns_pkt_query_new_frm_str(&query, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD) !=
        LDNS_STATUS_OK)
        std::abort();
    ldns_pkt_set_id(query, id);
    if (edns) {
        ldns_pkt_set_edns_udp_size(query, 4096);
        ldns_pkt_set_edns_do(query, true);
    }
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    if (ldns_pkt2wire(&wire, query, &size) != LDNS_STATUS_OK)
        std::abort();
    std::string bytes(reinterpret_cast<const char*>(wire), size);
    free(wire);
    ldns_pkt_free(query);
    return bytes;
}

SeedMode::Seeds Seeds()
{
    // The first byte: odd for TCP.
    return {
        {"a-udp", '\0' + Query("alice.dyn.example.test.", LDNS_RR_TYPE_A, 0x1234, false)},
        {"a-any-case-tcp", '\1' + Query("ALiCe.Dyn.Example.TEST.", LDNS_RR_TYPE_A, 0x2345, false)},
        {"soa-edns", '\0' + Query("dyn.example.test.", LDNS_RR_TYPE_SOA, 0x3456, true)},
        {"ns-udp", '\0' + Query("other.example.test.", LDNS_RR_TYPE_NS, 0x4567, false)},
        {"aaaa-nodata", '\0' + Query("inside.dyn.example.test.", LDNS_RR_TYPE_AAAA, 0x5678, true)},
        {"nxdomain-tcp", '\1' + Query("nobody.dyn.example.test.", LDNS_RR_TYPE_A, 0x6789, false)},
        {"refused", '\0' + Query("www.example.com.", LDNS_RR_TYPE_ANY, 0x789a, false)},
    };
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    SeedMode::Run(argc, argv, Seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    if (size < 1)
        return 0;
    const bool tcp = (data[0] & 1) != 0;
    // A copy exactly as long as the query, so that reading past it is caught.
    const std::vector<std::uint8_t> query(data + 1, data + size);
    const std::vector<std::uint8_t> reply = world.responder.Answer(query.data(), query.size(), tcp);
    if (reply.empty())
        return 0;
    if (query.size() < 12 || (query[2] & 0x80) || reply.size() < 12)
        std::abort();
    if (reply[0] != query[0] || reply[1] != query[1] || !(reply[2] & 0x80))
        std::abort();
    if (reply.size() > (tcp ? 65535 : UdpLimit(query.data(), query.size())))
        std::abort();
    ldns_pkt* parsed = nullptr;
    if (ldns_wire2pkt(&parsed, reply.data(), reply.size()) != LDNS_STATUS_OK)
        std::abort();
    ldns_pkt_free(parsed);
    return 0;
}
