#pragma once

#include "platform/Clock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// An authoritative DNS server for qeld's zones: A records of the domains, SOA and NS at
// each apex, over UDP and TCP on its own thread. The table lives in memory, so an answer
// never waits on the disk and a new address is served from the next query on.
class DnsResponder
{
public:
    struct Config
    {
        std::string address = "0.0.0.0";      // IPv4 or IPv6 literal
        int port = 53;                        // 0: any free port (see Port())
        std::vector<std::string> zones;       // apexes, e.g. "dyn.example.net"
        std::string primary;                  // the SOA's primary name server
        std::string contact;                  // the SOA's mailbox, as a name
        std::vector<std::string> nameServers; // NS at every apex; empty: the primary
        std::uint32_t ttl = 60;
        std::uint16_t udpCap = 1232; // largest UDP answer, whatever the client offers
        std::size_t maxTcpConnections = 64;
        std::uint32_t tcpIdleMs = 10000;
        Clock* clock = nullptr; // null: the system clock
        std::function<void(const std::string&)> log;
    };

    explicit DnsResponder(Config config);
    ~DnsResponder();
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    // Binds both sockets and starts the thread; false with the reason otherwise.
    bool Start(std::string& error);
    void Stop();
    int Port() const { return m_port; }

    // Thread-safe; the lower-case name must lie in one of the zones.
    bool SetAddress(const std::string& name, const std::string& ipv4);
    void Withdraw(const std::string& name);
    std::uint32_t Serial() const { return m_serial.load(); }

    // The answer to one query (empty: none is due), truncated to fit the transport: 65535
    // bytes over TCP; over UDP 512, or what EDNS0 offers up to udpCap.
    std::vector<std::uint8_t> Answer(const std::uint8_t* query, std::size_t size, bool tcp);

    std::size_t TcpConnections() const { return m_tcpCount.load(); }

private:
    struct Connection;
    struct UdpBatch;

    void Run();
    void ServeUdp();
    void AcceptTcp();
    bool ServeTcp(Connection& conn, bool readable, bool writable);
    void Log(const std::string& line) const;
    const std::string* ZoneOf(const std::string& lowerName) const;

    Config m_config;
    Clock& m_clock;
    int m_udp = -1;
    int m_tcp = -1;
    int m_wake = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_tcpCount{0};
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::unique_ptr<UdpBatch> m_batch;

    mutable std::shared_mutex m_mutex;
    std::unordered_map<std::string, std::uint32_t> m_addresses; // network order
    std::unordered_map<std::string, int> m_interior;            // names with records beneath them
    std::atomic<std::uint32_t> m_serial;
};
