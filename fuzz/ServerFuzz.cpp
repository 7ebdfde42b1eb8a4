// What reaches qeld's ports comes from anyone: the server's handling of a datagram may
// neither read nor write outside a buffer, nor answer with more than a refusal allows.
#include "ddns/ServerCodec.h"
#include "server/MemoryStore.h"
#include "server/QeldServer.h"
#include "tests/support/ManualClock.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <sodium.h>
#include <string_view>

namespace {

struct World
{
    World()
    {
        std::string error;
        store.AddAccount("alice", "s3cret", error);
        Store::Domain domain;
        domain.name = "alpha.example.net";
        domain.account = "alice";
        store.AddDomain(domain, error);
    }
    MemoryStore store{crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
    ManualClock clock;
    QeldServer server{store, clock, QeldServer::Config{}};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    if (size < 2)
        return 0;
    // The first byte picks the port and the sender, the rest is the datagram.
    QeldServer::Source from;
    auto& in = reinterpret_cast<sockaddr_in&>(from.address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(0x7F000001u + (data[0] >> 1));
    in.sin_port = htons(40000);
    from.length = sizeof in;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string reply;
    world.server.Handle((data[0] & 1) != 0, bytes, from, reply);
    // Only an accepted login may answer with more bytes than it brought.
    if (reply.size() > bytes.size() && !ServerCodec::ReadLoginRequest(bytes))
        std::abort();
    world.clock.Advance(1000);
    (void)ServerCodec::ReadLoginRequest(bytes);
    return 0;
}
