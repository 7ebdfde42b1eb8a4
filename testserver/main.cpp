// qeltestserver: the protocol peer as a program, to run the client against on one machine.

#include "ddns/DomainInfo.h"
#include "ddns/ServerMessage.h"
#include "platform/Hex.h"
#include "platform/WireText.h"
#include "testserver/ProtocolPeer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: qeltestserver [--address A] [--main-port N] [--ass-port N] [--key K] [--span MS]\n"
    "                     [--relogin-hours H] [--server1 S] [--server2 S]\n"
    "                     [--domain 'name;level;alsoOn;expiry;resolvesHere']... [--version V]\n"
    "                     [--url U] [--force] [--refuse MESSAGE [--code N] | --redirect S1,S2 |\n"
    "                     --silent] [--no-ack]\n"
    "commands on standard input: relogin | junk HEX | ack on | ack off | quit\n";

// Settings gathered from the command line. refusal and refusalCode reach the peer only in Refuse
// mode.
struct Options
{
    std::string address = "127.0.0.1";
    int mainPort = 9994;
    int assPort = 9993;
    ProtocolPeer::Reply reply;
    ProtocolPeer::LoginMode mode = ProtocolPeer::LoginMode::Accept;
    std::string refusal;
    int refusalCode = 3;
    bool ack = true;
    bool help = false;
};

// The clock the peer stamps datagrams with (CLOCK_MONOTONIC).
std::uint64_t NowUs()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// Accepts only a whole decimal integer within [min, max]. from_chars takes no leading space or
// '+', and trailing text such as "80x" stops end short, so it fails. out is left untouched on
// failure and keeps its default.
bool ParseInt(std::string_view text, int min, int max, int& out)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min ||
        value > max)
        return false;
    out = value;
    return true;
}

// Wire text as UTF-8, with control bytes escaped so that one datagram stays one line.
std::string Printable(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : WireTextToUtf8(bytes)) {
        // Control bytes and DEL become \xNN, e.g. a newline prints as \x0a. Bytes from 0x80 up
        // pass through unchanged as part of the UTF-8 text.
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Always returns at least one part: "a;;b" gives "a", "" and "b"; a trailing separator adds an
// empty last part; empty text gives one empty part. At the last part end is npos, so end - start
// wraps around and substr takes the rest.
std::vector<std::string> Split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

bool IsLoopback(const std::string& address)
{
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

// Returns the error text, or nullopt once domain is filled. Split always yields at least one part,
// so parts[0] exists. Empty fields keep DomainInfo's defaults, e.g. "host;;;;1" sets only the name
// and resolvesHere. alsoOn and expiry are copied unchecked. resolvesHere takes 1 or Y for true,
// while 0, N or empty leave it as it is.
std::optional<std::string> ParseDomain(const std::string& text, DomainInfo& domain)
{
    const std::vector<std::string> parts = Split(text, ';');
    if (parts.size() > 5 || parts[0].empty())
        return "--domain takes 'name;level;alsoOn;expiry;resolvesHere': " + text;
    domain.name = parts[0];
    if (parts.size() > 1 && !parts[1].empty() && !ParseInt(parts[1], 0, 1000000, domain.level))
        return "domain level is not a number: " + parts[1];
    if (parts.size() > 2)
        domain.alsoOn = parts[2];
    if (parts.size() > 3)
        domain.expiry = parts[3];
    if (parts.size() > 4) {
        if (parts[4] == "1" || parts[4] == "Y")
            domain.resolvesHere = true;
        else if (!parts[4].empty() && parts[4] != "0" && parts[4] != "N")
            return "resolvesHere is 1 or 0: " + parts[4];
    }
    return std::nullopt;
}

// Fills options from the arguments; the error text when they do not make sense.
std::optional<std::string> ParseArguments(const std::vector<std::string>& args, Options& options)
{
    // redirect is applied after the loop, so --redirect decides the server names whatever the
    // order of --server1 and --server2. modes counts every mode flag, so repeating the same flag
    // also counts twice.
    std::optional<std::string> redirect;
    bool codeGiven = false;
    int modes = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        const auto flag = [&](const char* wanted) { return name == wanted; };
        // Help stops parsing at once, so later arguments are not checked.
        if (flag("--help") || flag("-h")) {
            options.help = true;
            return std::nullopt;
        }
        if (flag("--force")) {
            options.reply.forceUpdate = true;
            continue;
        }
        if (flag("--silent")) {
            options.mode = ProtocolPeer::LoginMode::Silent;
            ++modes;
            continue;
        }
        if (flag("--no-ack")) {
            options.ack = false;
            continue;
        }
        // Every remaining option needs a value. A name outside this list is reported as an unknown
        // option when it starts with '-', and otherwise as a stray argument.
        static const std::vector<std::string> kTakesValue = {
            "--address",       "--main-port", "--ass-port", "--key",     "--span",
            "--relogin-hours", "--server1",   "--server2",  "--domain",  "--version",
            "--url",           "--refuse",    "--code",     "--redirect"};
        if (std::find(kTakesValue.begin(), kTakesValue.end(), name) == kTakesValue.end())
            return (name.rfind("-", 0) == 0 ? "unknown option: " : "unexpected argument: ") + name;
        if (i + 1 >= args.size())
            return name + " needs a value";
        // Consumes the value, so the loop's increment moves past it.
        const std::string& value = args[++i];
        if (flag("--address")) {
            if (!IsLoopback(value))
                return "--address must be a loopback IPv4 address (127.x.x.x): " + value;
            options.address = value;
        } else if (flag("--main-port") || flag("--ass-port")) {
            int& port = flag("--main-port") ? options.mainPort : options.assPort;
            // Port 0 lets the system pick; main prints the actual ports after Open.
            if (!ParseInt(value, 0, 65535, port))
                return name + " takes a port number from 0 to 65535: " + value;
        } else if (flag("--key")) {
            options.reply.key = value;
        } else if (flag("--span")) {
            if (!ParseInt(value, 1, 2147483647, options.reply.reportSpan))
                return "--span takes a positive number of milliseconds: " + value;
        } else if (flag("--relogin-hours")) {
            if (!ParseInt(value, 0, 1000000, options.reply.reloginHours))
                return "--relogin-hours takes a number of hours: " + value;
        } else if (flag("--server1")) {
            options.reply.server1 = value;
        } else if (flag("--server2")) {
            options.reply.server2 = value;
        } else if (flag("--domain")) {
            DomainInfo domain;
            if (auto error = ParseDomain(value, domain))
                return error;
            options.reply.domains.push_back(domain);
        } else if (flag("--version")) {
            options.reply.version = value;
        } else if (flag("--url")) {
            options.reply.downloadUrl = value;
        } else if (flag("--refuse")) {
            options.mode = ProtocolPeer::LoginMode::Refuse;
            options.refusal = value;
            ++modes;
        } else if (flag("--code")) {
            // The lower bound leaves out the smallest int.
            if (!ParseInt(value, -2147483647, 2147483647, options.refusalCode))
                return "--code takes a number: " + value;
            codeGiven = true;
        } else if (flag("--redirect")) {
            options.mode = ProtocolPeer::LoginMode::Redirect;
            redirect = value;
            ++modes;
        }
    }
    // Checked after the loop because mode flags may come in any order; e.g. --silent --refuse x
    // fails here.
    if (modes > 1)
        return "choose one of --refuse, --redirect and --silent";
    if (codeGiven && options.mode != ProtocolPeer::LoginMode::Refuse)
        return "--code goes with --refuse";
    if (redirect) {
        // Error 7 carries only the two server names; they come from --redirect.
        const size_t comma = redirect->find(',');
        options.reply.server1 = redirect->substr(0, comma);
        options.reply.server2 = comma == std::string::npos ? "" : redirect->substr(comma + 1);
        if (options.reply.server1.empty())
            return "--redirect takes S1,S2: " + *redirect;
    }
    return std::nullopt;
}

// Turns the peer's log into printed lines and runs the commands typed on standard input. It
// remembers the last sender it printed, which Reachable needs before any send.
class Server
{
public:
    Server(ProtocolPeer& peer, std::uint64_t startUs) : m_peer(peer), m_startUs(startUs) {}

    // Prints what the peer has received since the last call, and forgets it.
    void Report()
    {
        for (const ProtocolPeer::Received& r : m_peer.Log())
            Print(r);
        // Nothing can be logged between the read and the clear, because the peer is polled only on
        // this thread, so no datagram goes unprinted.
        m_peer.ClearLog();
    }

    // One line of standard input; false for "quit".
    bool Command(std::string line)
    {
        // Trailing CR, space and tab and leading space and tab are trimmed, so "  relogin\r" from
        // a CRLF terminal still matches. Inner spacing must be exact: "ack  on" is unknown.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        line.erase(0, start == std::string::npos ? line.size() : start);
        if (line.empty())
            return true;
        if (line == "quit")
            return false;
        if (line == "ack on" || line == "ack off") {
            m_peer.SetAckHeartbeats(line == "ack on");
            Note(line == "ack on" ? "heartbeats are acked" : "heartbeats are not acked");
        } else if (line == "relogin") {
            if (Reachable()) {
                m_peer.SendRelogin();
                Note("sent a relogin request to " + m_lastClient);
            }
        } else if (line.rfind("junk ", 0) == 0) {
            // Spaces between hex digits are dropped, so "junk 0a 0b" and "junk 0a0b" send the same
            // two bytes.
            std::string hex;
            for (char c : line.substr(5))
                if (c != ' ')
                    hex.push_back(c);
            const auto bytes = HexToBytes(hex);
            if (!bytes || bytes->empty())
                Note("junk takes an even number of hex digits");
            else if (Reachable()) {
                m_peer.SendRaw(*bytes);
                Note("sent " + std::to_string(bytes->size()) + " bytes to " + m_lastClient);
            }
        } else {
            Note("unknown command '" + line + "'; try relogin, junk HEX, ack on, ack off, quit");
        }
        return true;
    }

private:
    static void Note(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

    // m_lastClient is set only when a datagram is printed, so sending needs at least one reported
    // datagram. The peer sends to its own record of the last sender, which matches because main
    // calls Report after every Poll.
    bool Reachable() const
    {
        if (m_lastClient.empty())
            Note("no client has sent anything yet");
        return !m_lastClient.empty();
    }

    void Print(const ProtocolPeer::Received& r)
    {
        const std::string from = r.fromAddress + ":" + std::to_string(r.fromPort);
        m_lastClient = from;
        std::string line;
        if (r.onAssPort) {
            line = "heartbeat from " + from + " key=" + Printable(r.bytes);
        } else if (r.command == CMD_LOGIN || r.command == CMD_OFFLINE) {
            line = (r.command == CMD_LOGIN ? "login from " : "offline from ") + from;
            for (const auto& [key, value] : r.fields.Entries())
                if (r.command == CMD_LOGIN || key != "C")
                    line += " " + Printable(key) + "=" + Printable(value);
        } else {
            // Datagrams of any other command are shown whole as hex instead of as fields.
            line = "other from " + from + " " + BytesToHex(r.bytes);
        }
        // Times print as milliseconds since start with three digits of microseconds, e.g. 1234567
        // us prints as 1234.567; a stamp before the start clamps to 0.
        const std::uint64_t us = r.atUs > m_startUs ? r.atUs - m_startUs : 0;
        std::printf("%llu.%03llu %s\n", static_cast<unsigned long long>(us / 1000),
                    static_cast<unsigned long long>(us % 1000), line.c_str());
        // Flushes each line so a program reading through a pipe sees it at once.
        std::fflush(stdout);
    }

    ProtocolPeer& m_peer;
    std::uint64_t m_startUs;
    std::string m_lastClient;
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    // Argument errors exit with 2, while setup failures below exit with 1.
    if (const auto error = ParseArguments({argv + 1, argv + argc}, options)) {
        std::fprintf(stderr, "qeltestserver: %s (--help shows the usage)\n", error->c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    // The signals arrive as a descriptor, so one poll() waits for everything.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // SIGINT and SIGTERM are blocked before signalfd, so they queue on the descriptor instead of
    // ending the process. The loop can then print what is left before exiting.
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::perror("qeltestserver: signalfd");
        return 1;
    }

    const std::uint64_t startUs = NowUs();
    // The printed times count from here; the wall clock at this instant lets another
    // program place them next to its own (bench/peers times the client's start-up so).
    const auto wallUs = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ProtocolPeer peer;
    // Fails when either port is taken or the address cannot be bound. The requested ports are
    // printed because no bound ones exist.
    if (!peer.Open(options.address, options.mainPort, options.assPort)) {
        std::fprintf(stderr, "qeltestserver: cannot bind UDP on %s ports %d and %d\n",
                     options.address.c_str(), options.mainPort, options.assPort);
        return 1;
    }
    peer.SetReply(options.reply);
    peer.SetLoginMode(options.mode);
    // Outside Refuse mode the peer keeps its own refusal text and code.
    if (options.mode == ProtocolPeer::LoginMode::Refuse)
        peer.SetRefusal(options.refusal, options.refusalCode);
    peer.SetAckHeartbeats(options.ack);
    std::fprintf(stderr, "qeltestserver: listening on %s, main port %d, ass port %d\n",
                 peer.Address().c_str(), peer.MainPort(), peer.AssPort());
    // Printed as seconds since the epoch with six digits of microseconds.
    std::fprintf(stderr, "qeltestserver: times count from %lld.%06lld on the wall clock\n",
                 static_cast<long long>(wallUs / 1000000),
                 static_cast<long long>(wallUs % 1000000));

    Server server(peer, startUs);
    // Index 0 is the signal descriptor, 1 and 2 the peer's sockets and 3 standard input; the
    // checks below rely on this order.
    pollfd fds[4] = {{signalFd, POLLIN, 0},
                     {peer.MainFd(), POLLIN, 0},
                     {peer.AssFd(), POLLIN, 0},
                     {STDIN_FILENO, POLLIN, 0}};
    std::string input;
    for (;;) {
        if (poll(fds, 4, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("qeltestserver: poll");
            return 1;
        }
        // Any event on the signal descriptor ends the loop, ahead of datagrams or input that
        // arrived with it.
        if (fds[0].revents)
            break;
        if ((fds[1].revents | fds[2].revents) != 0) {
            // Poll(0) does not wait and drains every queued datagram from both sockets, and Report
            // prints them right away.
            peer.Poll(0);
            server.Report();
        }
        if (fds[3].revents == 0)
            continue;
        char block[4096];
        // POLLNVAL means standard input is not open, and it is treated like end of input.
        const ssize_t n = (fds[3].revents & POLLNVAL) ? 0 : read(STDIN_FILENO, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // End of input only stops the reading, so the server can run with </dev/null.
            fds[3].fd = -1;
            continue;
        }
        input.append(block, static_cast<size_t>(n));
        // Input may arrive in pieces. Only complete lines are run, and the remainder stays in
        // input for the next read.
        for (size_t end; (end = input.find('\n')) != std::string::npos;) {
            const std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            // quit prints whatever is still logged before exiting.
            if (!server.Command(line)) {
                server.Report();
                return 0;
            }
        }
    }
    // Prints anything still in the log before exiting on a signal.
    server.Report();
    return 0;
}
