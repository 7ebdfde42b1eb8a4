// qeld: the server for the client's protocol. Exit codes: 0 stopped, 1 failed, 2 bad usage.
#include "config/LogJournal.h"
#include "platform/Clock.h"
#include "platform/SystemdNotify.h"
#include "server/DnsFeed.h"
#include "server/DnsResponder.h"
#include "server/DnsUpdater.h"
#include "server/DnsUpdaterThread.h"
#include "server/QeldOptions.h"
#include "server/QeldServer.h"
#include "server/StoreFactory.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <syslog.h>

namespace {

// Set only between installing the handlers and Run's return; OnSignal does nothing while it is
// null.
QeldServer* g_server = nullptr;

void OnSignal(int)
{
    if (g_server)
        g_server->Stop();
}

// One log line: on standard error in the foreground, else to the journal at its priority.
void LogLine(bool foreground, int priority, const std::string& line)
{
    if (!foreground) {
        LogJournal::Send(priority, "qeld", line);
        return;
    }
    // LOG_WARNING and the more urgent priorities, which have lower numbers, get the warning
    // prefix; info and debug get none.
    const char* level = priority <= LOG_WARNING  ? "warning: "
                        : priority == LOG_NOTICE ? "notice: "
                                                 : "";
    std::fprintf(stderr, "qeld: %s%s\n", level, line.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    QeldOptions options;
    // Help, Version and Bad end here, before any store or socket is opened.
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
    // Declared before the server and the DNS objects, so it is destroyed after them; all of them
    // read it.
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
    // The lambda captures foreground by value, so it stays valid for as long as the server keeps
    // it.
    server.SetLogSink([foreground](int priority, const std::string& line) {
        LogLine(foreground, priority, line);
    });
    std::unique_ptr<DnsResponder> dns;
    std::unique_ptr<DnsUpdater> updater;
    std::unique_ptr<DnsFeed> feed;
    // An empty DNS address means no responder; a responder that cannot start ends qeld with exit
    // code 1.
    if (!options.dnsAddress.empty()) {
        DnsResponder::Config config;
        config.address = options.dnsAddress;
        config.port = options.dnsPort;
        config.zones = options.zones;
        config.log = [foreground](const std::string& line) {
            LogLine(foreground, LOG_INFO, "dns: " + line);
        };
        dns = std::make_unique<DnsResponder>(config);
        if (!dns->Start(error)) {
            std::fprintf(stderr, "qeld: DNS on %s port %d: %s\n", options.dnsAddress.c_str(),
                         options.dnsPort, error.c_str());
            return 1;
        }
        if (foreground)
            std::fprintf(stderr, "qeld: answering DNS on %s port %d\n", options.dnsAddress.c_str(),
                         dns->Port());
    }
    // The updater is built here, but it gets its thread only after the feed's first Resync below.
    if (options.Updating()) {
        DnsUpdater::Config config = options.update;
        config.log = [foreground](int priority, const std::string& line) {
            LogLine(foreground, priority, line);
        };
        updater = std::make_unique<DnsUpdater>(config);
        if (foreground)
            std::fprintf(stderr, "qeld: sending updates of %s to %s port %d\n",
                         options.update.zone.c_str(), options.update.server.c_str(),
                         options.update.port);
    }
    std::unique_ptr<DnsUpdaterThread> updaterThread;
    if (dns || updater) {
        // Both outputs follow the same events: each change of a domain, every admin change,
        // and a first pass over the whole store now.
        feed = std::make_unique<DnsFeed>(*store, server, dns.get(), updater.get());
        // The first Resync runs before the callbacks are set and before Run, so both outputs start
        // from the whole store.
        feed->Resync();
        // Both callbacks capture feed by reference; feed lives in main until return, after Run has
        // ended.
        server.SetChangeCallback([&feed](const std::string& name) { feed->Changed(name); });
        server.SetAdminChangeCallback([&feed] { feed->Resync(); });
        if (updater)
            updaterThread = std::make_unique<DnsUpdaterThread>(*updater);
    }
    if (foreground)
        std::fprintf(stderr, "qeld: listening on %s ports %d and %d\n",
                     options.server.listen.c_str(), server.MainPort(), server.SecondPort());

    // Set before the handlers go in, so any SIGINT or SIGTERM from here on reaches the server.
    g_server = &server;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Every port is bound: systemd's Type=notify may start what comes after qeld.
    SystemdNotify::Send("READY=1\nSTATUS=Listening on " + options.server.listen + " ports " +
                        std::to_string(server.MainPort()) + " and " +
                        std::to_string(server.SecondPort()));
    // Blocks in the server's loop; a handled signal calls Stop on it.
    server.Run();
    SystemdNotify::Send("STOPPING=1\nSTATUS=Stopping");
    g_server = nullptr;
    // The updater sends what is still pending before qeld goes.
    updaterThread.reset();
    // The remaining locals then go in reverse order of declaration: feed, updater, DNS responder,
    // server, and last the store.
    return 0;
}
