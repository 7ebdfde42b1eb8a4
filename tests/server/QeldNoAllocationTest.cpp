// Datagrams that are no request must cost the server no allocation: a flood of them
// neither fragments nor grows the heap. Counts the operator new calls of this thread.
#include "server/QeldServer.h"

#include "ddns/DdnsCodec.h"
#include "server/MemoryStore.h"
#include "tests/support/ManualClock.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <new>
#include <sodium.h>

namespace {
thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;
} // namespace

void* operator new(std::size_t size)
{
    if (t_counting)
        ++t_allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// Not inlined: GCC then sees free() meet a pointer from operator new and warns at -O1.
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    std::free(p);
}

__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

QeldServer::Source From(std::uint32_t address)
{
    QeldServer::Source from;
    auto& in = reinterpret_cast<sockaddr_in&>(from.address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(address);
    in.sin_port = htons(40000);
    from.length = sizeof in;
    return from;
}

TEST(QeldNoAllocation, MalformedDatagramsAndLimitedSources)
{
    MemoryStore store(crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
    std::string error;
    ASSERT_TRUE(store.AddAccount("alice", "s3cret", error));
    ManualClock clock;
    QeldServer::Config config;
    config.failuresPerSource = 1;
    QeldServer server(store, clock, config);

    LoginRequest request;
    request.userName = "alice";
    request.password = "wrong";
    std::string login(DdnsCodec::kLoginBufferSize, '\0');
    login.resize(DdnsCodec().BuildLoginRequest(request, login));
    std::string reply;
    reply.reserve(QeldServer::kMaxDatagram); // as the server's own reply buffer is
    // One failure limits the source; later logins from it are answered from a ready reply.
    server.Handle(false, login, From(0x7F000001u), reply);
    ASSERT_FALSE(reply.empty());

    const std::string oversized(QeldServer::kMaxDatagram + 1, '\x01');
    const struct
    {
        const char* what;
        std::string_view bytes;
        bool secondPort;
        bool answered;
    } cases[] = {
        {"junk", "hello world", false, false},
        {"other command",
         "\x01"
         "C=9\x01",
         false, false},
        {"login without Data",
         "\x01"
         "C=1\x01",
         false, false},
        {"Data outside the alphabet",
         "\x01"
         "C=1\x01"
         "Data=!!\x01",
         false, false},
        {"oversized", oversized, false, false},
        {"offline for no session",
         "\x01"
         "C=5\x01"
         "K=abcdefgh\x01",
         false, false},
        {"heartbeat that is no key", "a b", true, false},
        {"heartbeat too long", std::string_view(oversized).substr(0, 40), true, false},
        {"unknown key", "abcdefgh12345678", true, true},
        {"login from a limited source", login, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reply.clear();
        t_allocations = 0;
        t_counting = true;
        for (int i = 0; i < 100; ++i) {
            reply.clear();
            server.Handle(c.secondPort, c.bytes, From(0x7F000001u), reply);
        }
        t_counting = false;
        EXPECT_EQ(t_allocations, 0u);
        EXPECT_EQ(!reply.empty(), c.answered);
    }
}

} // namespace
