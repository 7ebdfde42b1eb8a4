#pragma once

#include "platform/Clock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// Keeps the A records of qeld's domains in step on another DNS server by RFC 2136 dynamic
// updates signed with TSIG. Changes are collected for batchMs and sent as one UPDATE over
// TCP; a failed batch is sent again after a back-off that doubles up to maxRetryMs.
// The owner's loop calls Tick() often (every 100 ms or so); a send blocks it for at most
// about timeoutMs.
class DnsUpdater
{
public:
    struct Config
    {
        std::string server = "127.0.0.1"; // the primary's IPv4 or IPv6 literal
        int port = 53;
        std::string zone;    // e.g. "dyn.example.net"
        std::string keyName; // TSIG key; empty: unsigned
        std::string keyAlgorithm = "hmac-sha256";
        std::string keySecret; // Base64
        std::uint32_t ttl = 60;
        std::uint32_t batchMs = 1000;
        std::uint32_t timeoutMs = 2000;
        std::uint32_t firstRetryMs = 1000;
        std::uint32_t maxRetryMs = 60000;
        Clock* clock = nullptr;                                    // null: the system clock
        std::function<void(int priority, const std::string&)> log; // syslog's priorities
    };

    explicit DnsUpdater(Config config);

    // Thread-safe. A change equal to what the primary already holds sends nothing.
    void SetAddress(const std::string& name, const std::string& ipv4);
    void Withdraw(const std::string& name);
    // Deletes the name's A records on the primary even when this updater never sent them:
    // at start, the primary may still hold what an earlier run published.
    void WithdrawAnyway(const std::string& name);

    // Sends the batch when it is due; true when something was sent and accepted.
    bool Tick();
    // Sends what is pending now, batch window or back-off or not: on the way out.
    bool Flush();

    // Thread-safe too: the sending thread changes these under the lock.
    bool Pending() const;
    int UpdatesSent() const; // accepted UPDATE messages
    int Failures() const;    // failed attempts in a row
    std::uint32_t NextAttemptMs() const;

private:
    void Change(const std::string& name, const std::optional<std::string>& address,
                bool anyway = false);
    bool Send(const std::map<std::string, std::optional<std::string>>& batch, std::string& error);
    void Log(int priority, const std::string& line) const;

    Config m_config;
    Clock& m_clock;
    mutable std::mutex m_mutex;
    // What the primary holds by our last accepted update, and what it should hold.
    std::map<std::string, std::string> m_published;
    std::map<std::string, std::optional<std::string>> m_pending;
    bool m_batchOpen = false;
    // The next attempt is due m_waitMs after m_waitFrom. Kept apart, not as one deadline:
    // the clock counts a suspend, and after weeks asleep a deadline would look far ahead.
    std::uint32_t m_waitFrom = 0;
    std::uint32_t m_waitMs = 0;
    std::uint32_t m_retryMs = 0;
    int m_sent = 0;
    int m_failures = 0;
};
