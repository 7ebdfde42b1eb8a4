// qeld: the server for the client's protocol. Exit codes: 0 stopped, 1 failed, 2 bad usage.
#include "platform/Clock.h"
#include "server/DnsFeed.h"
#include "server/DnsResponder.h"
#include "server/QeldOptions.h"
#include "server/QeldServer.h"
#include "server/StoreFactory.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <systemd/sd-journal.h>

namespace {

QeldServer* g_server = nullptr;

void OnSignal(int)
{
    if (g_server)
        g_server->Stop();
}

} // namespace

int main(int argc, char** argv)
{
    QeldOptions options;
    switch (options.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case QeldOptions::Outcome::Help:
        std::fputs(QeldOptions::Usage().c_str(), stdout);
        return 0;
    case QeldOptions::Outcome::Version:
        std::puts("qeld 3.0");
        return 0;
    case QeldOptions::Outcome::Bad:
        std::fprintf(stderr, "qeld: %s\n", options.error.c_str());
        return 2;
    case QeldOptions::Outcome::Run:
        break;
    }

    std::string error;
    const std::unique_ptr<Store> store = OpenStore(options.stateDir, error);
    if (!store) {
        std::fprintf(stderr, "qeld: %s\n", error.c_str());
        return 1;
    }
    QeldServer server(*store, Clock::System(), options.server);
    if (!server.Open(error)) {
        std::fprintf(stderr, "qeld: %s\n", error.c_str());
        return 1;
    }
    const bool foreground = options.foreground;
    server.SetLogSink([foreground](const std::string& line) {
        if (foreground)
            std::fprintf(stderr, "qeld: %s\n", line.c_str());
        else
            sd_journal_print(LOG_INFO, "%s", line.c_str());
    });
    std::unique_ptr<DnsResponder> dns;
    std::unique_ptr<DnsFeed> feed;
    if (!options.dnsAddress.empty()) {
        DnsResponder::Config config;
        config.address = options.dnsAddress;
        config.port = options.dnsPort;
        config.zones = options.zones;
        config.log = [foreground](const std::string& line) {
            if (foreground)
                std::fprintf(stderr, "qeld: dns: %s\n", line.c_str());
            else
                sd_journal_print(LOG_INFO, "dns: %s", line.c_str());
        };
        dns = std::make_unique<DnsResponder>(config);
        if (!dns->Start(error)) {
            std::fprintf(stderr, "qeld: DNS on %s port %d: %s\n", options.dnsAddress.c_str(),
                         options.dnsPort, error.c_str());
            return 1;
        }
        feed = std::make_unique<DnsFeed>(*store, server, *dns);
        feed->Resync();
        server.SetChangeCallback([&feed](const std::string& name) { feed->Changed(name); });
        server.SetAdminChangeCallback([&feed] { feed->Resync(); });
        if (foreground)
            std::fprintf(stderr, "qeld: answering DNS on %s port %d\n", options.dnsAddress.c_str(),
                         dns->Port());
    }
    if (foreground)
        std::fprintf(stderr, "qeld: listening on %s ports %d and %d\n",
                     options.server.listen.c_str(), server.MainPort(), server.SecondPort());

    g_server = &server;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    server.Run();
    g_server = nullptr;
    return 0;
}
