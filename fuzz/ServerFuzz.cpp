// What reaches qeld's ports comes from anyone: the server's handling of a datagram may
// neither read nor write outside a buffer, nor answer with more than a refusal allows.
#include "ddns/DdnsCodec.h"
#include "ddns/ServerCodec.h"
#include "fuzz/SeedMode.h"
#include "server/MemoryStore.h"
#include "server/QeldServer.h"
#include "tests/support/ManualClock.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <sodium.h>
#include <string>
#include <string_view>
#include <vector>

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

// The first byte: bit 0 for the second port, the rest the sender.
std::string Seed(bool secondPort, const std::vector<char>& buffer, size_t size)
{
    return std::string(1, secondPort ? '\1' : '\0') + std::string(buffer.data(), size);
}

SeedMode::Seeds Seeds()
{
    const DdnsCodec codec;
    LoginRequest login;
    login.userName = "alice";
    login.password = "s3cret";
    login.domains = {{"alpha.example.net", ""}};
    std::vector<char> buffer(DdnsCodec::kLoginBufferSize);
    const size_t loginSize = codec.BuildLoginRequest(login, buffer);
    SeedMode::Seeds seeds = {{"login", Seed(false, buffer, loginSize)}};
    login.password = "wrong";
    seeds.push_back(
        {"login-wrong-password", Seed(false, buffer, codec.BuildLoginRequest(login, buffer))});
    const std::string key = "0123456789abcdef0123456789abcdef";
    seeds.push_back({"heartbeat", Seed(true, buffer, codec.BuildHeartbeat(key, buffer))});
    seeds.push_back({"offline", Seed(false, buffer, codec.BuildOfflineRequest(key, buffer))});
    return seeds;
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
