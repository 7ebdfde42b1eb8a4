#pragma once

#include "tests/core/server/DnsTestTools.h"

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace test {

// The TSIG key and the zone of KnotServer.
constexpr const char* kKnotSecret = "cWVsZC10ZXN0LWtleS10aGlydHktdHdvLWJ5dGVzLSE=";
constexpr const char* kKnotKeyName = "qeld-key";
constexpr const char* kKnotZone = "dyn.example.test";

// knotd as the test's child on a loopback port, serving kKnotZone, which accepts updates
// signed with kKnotKeyName (hmac-sha256, kKnotSecret).
class KnotServer
{
public:
    KnotServer() = default;
    KnotServer(const KnotServer&) = delete;
    KnotServer& operator=(const KnotServer&) = delete;
    ~KnotServer();

    // False with the reason when knotd is missing or does not come up.
    bool Start(std::string& why);
    int Port() const { return m_port; }
    DigResult Dig(const std::string& args) const;
    long Serial() const;
    // "TTL ADDRESS" of the name's A record; empty: none.
    std::string AddressOf(const std::string& name) const;

private:
    std::filesystem::path m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

} // namespace test
