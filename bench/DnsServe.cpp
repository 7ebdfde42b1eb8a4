// The DNS responder alone, for bench/dns-bench (a plain program, not a Google Benchmark):
//   dnsserve PORT DOMAINS   serves bench.example.test with host0 … host<DOMAINS-1> on
//                           127.0.0.1:PORT until standard input closes
#include "server/DnsResponder.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: dnsserve PORT DOMAINS\n");
        return 2;
    }
    DnsResponder::Config config;
    config.address = "127.0.0.1";
    config.port = std::atoi(argv[1]);
    config.zones = {"bench.example.test"};
    config.primary = "ns1.bench.example.test";
    config.contact = "hostmaster.bench.example.test";
    DnsResponder responder(config);
    std::string error;
    if (!responder.Start(error)) {
        std::fprintf(stderr, "dnsserve: %s\n", error.c_str());
        return 1;
    }
    const int domains = std::atoi(argv[2]);
    for (int i = 0; i < domains; ++i) {
        responder.SetAddress("host" + std::to_string(i) + ".bench.example.test",
                             "10.0." + std::to_string((i >> 8) & 255) + "." +
                                 std::to_string(i & 255));
    }
    std::printf("ready %d\n", responder.Port());
    std::fflush(stdout);
    char buf[256];
    while (read(0, buf, sizeof(buf)) > 0) {
    }
    responder.Stop();
    return 0;
}
