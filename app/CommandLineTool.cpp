/*
 * Answers the client's command-line options in the terminal and ends the process with an exit
 * code; Handles decides whether argv names such an option at all, and Run sends the first word to
 * the matching member with the words after it. The settings options load ClientSettings, change it
 * and save it through SaveSettings, which first creates the folders. Status, Ask and
 * TellRunningClient question a client already running, over ControlClient under the instance name
 * given at construction. Check drives the engine itself and waits on a CheckObserver for the
 * verdict. Ping and Trace hand the work to the tools and print each line they report.
 */
#include "app/CommandLineTool.h"

#include "app/ControlRequests.h"
#include "app/ServiceMode.h"
#include "config/ClientSettings.h"
#include "config/FileLocations.h"
#include "config/Logger.h"
#include "config/ProductInfo.h"
#include "ddns/DynamicDns.h"
#include "ddns/LoginReply.h"
#include "ddns/LoginRequest.h"
#include "ddns/LoginState.h"
#include "ddns/LoginTarget.h"
#include "ddns/SessionObserver.h"
#include "platform/ControlClient.h"
#include "platform/TerminalInput.h"
#include "tools/PingEngine.h"
#include "tools/RouteTracer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

// Byte limits, checked with size(). The password limit also bounds how much of a password file or
// terminal line is read.
constexpr size_t kMaxPassword = 255;
constexpr size_t kMaxUserName = 255;

// Every error goes to stderr with the program's prefix and hands back the code, so a caller can
// end with return Fail(...).
int Fail(int code, const std::string& text)
{
    std::cerr << "qelclient: " << text << '\n';
    return code;
}

// Both spellings of the foreground switch. Handles uses this to keep "--foreground" from counting
// as an option, although it starts with "--".
bool IsForeground(std::string_view arg)
{
    return arg == "-f" || arg == "--foreground";
}

bool HasControlCharacter(const std::string& text)
{
    // Bytes below 0x20 and DEL count as control characters. Bytes from 0x80 up pass, so UTF-8 text
    // is accepted.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// A host name or a dotted IPv4 address: letters, digits and inner hyphens in labels of 1
// to 63 characters, 253 at most in all.
bool ValidHost(const std::string& host)
{
    if (host.empty() || host.size() > 253)
        return false;
    size_t start = 0;
    // The loop runs while start <= size, so a trailing dot is still checked. For "a.b." start
    // reaches 4 == size and the empty label fails. For "a..b" the empty middle label fails. The
    // loop ends once end == size, because start then passes size.
    while (start <= host.size()) {
        size_t end = host.find('.', start);
        if (end == std::string::npos)
            end = host.size();
        const std::string_view label(host.data() + start, end - start);
        // Any character other than a letter, digit or hyphen fails the host, for example an
        // underscore.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                return false;
        start = end + 1;
    }
    return true;
}

std::optional<int> ParsePort(const std::string& text)
{
    // At most five digits keeps port * 10 far from overflow, since the largest is 99999. The range
    // check then rejects "0" and "65536". Leading zeros pass: "080" gives 80.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error)
{
    struct stat info
    {
    };
    // stat rejects missing paths, directories and devices before the file is opened. Both failures
    // give the same message.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "cannot read the password file " + path;
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the password file " + path;
        return std::nullopt;
    }
    // Any empty result from FirstLine is reported as a password that is too long.
    auto line = TerminalInput::FirstLine(in, kMaxPassword);
    if (!line)
        error = "the password is longer than " + std::to_string(kMaxPassword) + " bytes";
    return line;
}

std::string Age(const Json& seconds)
{
    // A missing or null value shows "-". A number prints as whole seconds, so 42 gives "42 s".
    if (!seconds.is_number())
        return "-";
    return std::to_string(seconds.get<long long>()) + " s";
}

// The engine's verdict on one login.
class CheckObserver : public SessionObserver
{
public:
    // Only the two outcomes of a login matter here. A reset or a started login leaves the outcome
    // open.
    void OnLoginFailed(const std::string& message) override { Settle(false, message); }
    void OnLoginSucceeded(const LoginReply& reply) override { Settle(true, reply.egress); }
    void OnSessionReset() override {}
    void OnLoginStarted(int) override {}

    // Nothing when the time ran out first; else accepted and the egress or the refusal.
    std::optional<std::pair<bool, std::string>> Wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_lock);
        // The predicate guards against spurious wake-ups. The call returns at the first outcome or
        // at the limit, and the outcome is copied while the lock is held.
        m_settled.wait_for(lock, limit, [this] { return m_outcome.has_value(); });
        return m_outcome;
    }

private:
    void Settle(bool accepted, const std::string& text)
    {
        // The lock lets Settle run on whichever thread the engine reports from while Wait blocks
        // the caller.
        std::lock_guard guard(m_lock);
        // The first verdict wins and later ones are dropped. The notify still runs, which wakes a
        // waiter that has not yet seen the first.
        if (!m_outcome)
            m_outcome = std::make_pair(accepted, text);
        m_settled.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_settled;
    std::optional<std::pair<bool, std::string>> m_outcome;
};

// The settings warnings in the terminal's words; the log keeps its own text.
std::string WarningMeaning(const ClientSettings::LoadWarning& warning)
{
    using Kind = ClientSettings::LoadWarning::Kind;
    // Each case gives the terminal's wording. A kind not listed here falls through to the log's
    // own text after the switch.
    switch (warning.kind) {
    case Kind::HashLine:
        return "a line starting with \"#\" is no comment: it is read as a key";
    case Kind::JoinsNextKey:
        return "no \"=\": the line joins the next key's name, whose value is then lost";
    case Kind::Ignored:
        return "no \"=\": the line is ignored";
    case Kind::BlanksAroundEquals:
        return "blanks around \"=\" become part of the key or the value";
    case Kind::UnknownKey:
        return "unknown key \"" + warning.key + "\"";
    case Kind::PasswordNotBase64:
        return "USER_PASSWORD is not Base64: the password read differs from the one meant";
    case Kind::FirstLineNotEmpty:
        return "the first line is skipped: it should be empty";
    }
    return warning.text;
}

// A user who never ran the client has none of its folders yet.
bool SaveSettings(ClientSettings& settings, std::string& error)
{
    // Creating the folders first matters for a user who never ran the client. Its error text names
    // what could not be created.
    if (!FileLocations::Current().Prepare(error)) {
        error = "cannot create " + error;
        return false;
    }
    if (settings.Save())
        return true;
    error = "cannot write " + settings.LastError();
    return false;
}

} // namespace

bool CommandLineTool::Handles(int argc, const char* const* argv)
{
    // Without arguments the client starts normally. Only argv[1] is examined, so "-f --status" is
    // a normal start.
    if (argc < 2)
        return false;
    const std::string_view first = argv[1];
    if (first == "-h" || first == "-V")
        return true;
    // Besides -h and -V, any word starting with "--" is an option, except "--foreground". An
    // unknown "--x" is therefore still handled here, and Run rejects it. Single-dash words such as
    // "-up", "-service" and "-f" fall through to a normal start.
    return first.starts_with("--") && !IsForeground(first);
}

bool CommandLineTool::Foreground(int argc, const char* const* argv)
{
    // The foreground switch counts anywhere on the line, not only first.
    for (int i = 1; i < argc; ++i)
        if (IsForeground(argv[i]))
            return true;
    return false;
}

int CommandLineTool::Run(int argc, const char* const* argv, const std::string& instanceName)
{
    // This relies on Handles having returned true, so argv[1] exists. args holds the words after
    // the option.
    const std::string option = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    CommandLineTool tool(instanceName);
    // Options that take no further argument.
    auto alone = [&args, &option](auto action) {
        if (!args.empty())
            return Fail(kBadUsage, "unexpected argument '" + args[0] + "' after " + option);
        return action();
    };

    if (option == "-h" || option == "--help")
        return alone([&] { return tool.Help(); });
    if (option == "-V" || option == "--version")
        return alone([&] { return tool.Version(); });
    if (option == "--set-account")
        return tool.SetAccount(args);
    if (option == "--set-server")
        return tool.SetServer(args);
    if (option == "--auto-login")
        return tool.AutoLogin(args);
    if (option == "--show-config")
        return alone([&] { return tool.ShowConfig(); });
    if (option == "--status") {
        // A leading "--json" is taken out before the check that nothing follows, so "--status
        // --json x" fails on "x".
        const bool json = !args.empty() && args[0] == "--json";
        if (json)
            args.erase(args.begin());
        return alone([&] { return tool.Status(json); });
    }
    if (option == "--login" || option == "--logout")
        return alone([&] { return tool.Ask(option.substr(2)); });
    if (option == "--check")
        return alone([&] { return tool.Check(); });
    if (option == "--install-service" || option == "--remove-service")
        return alone([&] { return tool.Service(option == "--install-service"); });
    if (option == "--ping")
        return tool.Ping(args);
    if (option == "--trace")
        return tool.Trace(args);
    return Fail(kBadUsage, "unknown option '" + option + "' (see --help)");
}

namespace {

// The number after HOST, within [low, high]; fallback when there is none.
std::optional<int> CountArgument(const std::vector<std::string>& args, int low, int high,
                                 int fallback)
{
    // Without a second word the fallback applies. Words of more than two are already refused by
    // Ping and Trace.
    if (args.size() < 2)
        return fallback;
    const std::string& text = args[1];
    // Up to three digits only, so stoi cannot throw or overflow. "007" reads as 7, and "1000"
    // fails on its length.
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    const int value = std::stoi(text);
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

} // namespace

int CommandLineTool::Ping(const std::vector<std::string>& args)
{
    if (args.empty() || args.size() > 2 || args[0].empty())
        return Fail(kBadUsage, "--ping takes HOST [COUNT]");
    const auto count = CountArgument(args, 1, 99, 5);
    if (!count)
        return Fail(kBadUsage, "bad count '" + args[1] + "': 1 to 99");
    // The exit code depends on whether any line was a reply, not on every ping being answered.
    bool replied = false;
    // stop is never set here, so the run goes on for the whole count.
    const std::atomic<bool> stop{false};
    PingEngine::Run(
        args[0], static_cast<std::uint32_t>(*count),
        [&replied](PingEngine::LineKind kind, const std::string& text) {
            replied = replied || kind == PingEngine::kReply;
            std::cout << text << std::endl;
        },
        stop);
    return replied ? kDone : kFailed;
}

int CommandLineTool::Trace(const std::vector<std::string>& args)
{
    if (args.empty() || args.size() > 2 || args[0].empty())
        return Fail(kBadUsage, "--trace takes HOST [MAXHOPS]");
    const auto hops = CountArgument(args, 1, 255, 128);
    if (!hops)
        return Fail(kBadUsage, "bad hop count '" + args[1] + "': 1 to 255");
    std::string error;
    // Each hop prints at once: the number right-aligned in 3 columns, then the address padded to
    // 15 columns, with "*" when none came, then the state and any detail.
    TraceCallbacks callbacks;
    callbacks.hop = [](const TraceHop& hop) {
        std::cout << std::setw(3) << hop.number << "  " << std::left << std::setw(15)
                  << (hop.address.empty() ? "*" : hop.address) << std::right << "  " << hop.state
                  << (hop.detail.empty() ? "" : "  ") << hop.detail << std::endl;
    };
    // Only the last error reported is kept, and it decides the failure after the trace has ended.
    callbacks.error = [&error](const std::string& text) { error = text; };
    std::atomic<bool> stop{false};
    RunRouteTrace(args[0], *hops, stop, nullptr, callbacks);
    if (!error.empty())
        return Fail(kFailed, error);
    return kDone;
}

int CommandLineTool::Help()
{
    std::cout << "Usage: qelclient [-up | -service | -f]\n"
                 "       qelclient OPTION\n"
                 "\n"
                 "Starts the dynamic-DNS client, or with an option answers and ends.\n"
                 "\n"
                 "  -up                        log in at once with the stored account\n"
                 "  -service                   run as a service, without windows\n"
                 "  -f, --foreground           also write every log line to stderr\n"
                 "  -h, --help                 show this help\n"
                 "  -V, --version              show the version and protocol\n"
                 "  --set-account USER [--password-file FILE]\n"
                 "                             store the account; the password is read from the\n"
                 "                             terminal without echo, from standard input or "
                 "from FILE\n"
                 "  --set-server HOST[:PORT] [HOST[:PORT]]\n"
                 "                             store server 1 and 2 (one host sets both); PORT is\n"
                 "                             the login port MAIN_PORT\n"
                 "  --auto-login yes|no        log in with the stored account at start-up\n"
                 "  --show-config              show the settings and the files in use\n"
                 "  --status [--json]          ask the running client how its session stands\n"
                 "  --login, --logout          ask the running client to log in or out\n"
                 "  --check                    log in once with the stored account, then log out\n"
                 "  --install-service          start the client at boot (as root)\n"
                 "  --remove-service           no longer start it at boot (as root)\n"
                 "  --ping HOST [COUNT]        ping HOST COUNT times (1 to 99, 5 if not given),\n"
                 "                             as the ping window does\n"
                 "  --trace HOST [MAXHOPS]     trace the route to HOST (1 to 255 hops, 128 if\n"
                 "                             not given), as the route trace window does\n"
                 "\n"
                 "Files:\n"
                 "  settings  "
              << ClientSettings::SettingsPath()
              << "\n"
                 "  log       "
              << Logger::LogPath()
              << "\n"
                 "\n"
                 "Exit codes: 0 done (--status: online), 1 failed, 2 bad usage,\n"
                 "3 the running client is logging in or stopped, 4 no client is running;\n"
                 "--ping: 0 when a reply came; --trace: 0 when the trace ran.\n";
    return kDone;
}

int CommandLineTool::Version()
{
    const std::string_view line = ProductInfo::kVersionLine;
    // The last "Protocol " in the version line is sought. Nine is its length, so the text after it
    // is printed as the protocol. Without it only the version line shows.
    const auto at = line.rfind("Protocol ");
    std::cout << line << '\n';
    if (at != std::string_view::npos)
        std::cout << "protocol " << line.substr(at + 9) << ", build " << LoginRequest().buildNo
                  << '\n';
    return kDone;
}

int CommandLineTool::SetAccount(const std::vector<std::string>& args)
{
    if (args.empty())
        return Fail(kBadUsage, "--set-account needs a user name");
    const std::string& user = args[0];
    // The length check counts bytes, so a 255-byte limit holds fewer multibyte characters.
    if (user.empty() || user.size() > kMaxUserName || HasControlCharacter(user))
        return Fail(kBadUsage, "the user name must be 1 to 255 characters without control "
                               "characters");
    std::optional<std::string> passwordFile;
    if (args.size() >= 2) {
        // Only the exact form USER --password-file FILE is accepted. Two words, or four, fail.
        if (args[1] != "--password-file" || args.size() != 3)
            return Fail(kBadUsage, "--set-account USER takes only --password-file FILE");
        passwordFile = args[2];
    }

    ClientSettings& settings = ClientSettings::Instance();
    // The settings are loaded before the password is asked for, so an unreadable file fails before
    // any prompt. Saving then keeps the other keys as they were read.
    if (!settings.Load())
        return Fail(kFailed, "cannot read " + settings.LastError());

    std::optional<std::string> password;
    // Preset for the terminal path: an empty result from Secret is reported as a password that is
    // too long. ReadPasswordFile writes its own message over it.
    std::string error = "the password is longer than " + std::to_string(kMaxPassword) + " bytes";
    if (passwordFile)
        password = ReadPasswordFile(*passwordFile, error);
    else
        password = TerminalInput::Secret(STDIN_FILENO, std::cin, std::cerr, kMaxPassword);
    if (!password)
        return Fail(passwordFile ? kFailed : kBadUsage, error);
    if (password->empty())
        return Fail(kBadUsage, "the password is empty");
    if (HasControlCharacter(*password))
        return Fail(kBadUsage, "the password holds control characters");

    settings.SetUserName(user);
    settings.SetPassword(*password);
    // Keeping the password is switched on, or the new password would not be stored.
    settings.SetSavePassword(true);
    if (std::string error; !SaveSettings(settings, error))
        return Fail(kFailed, error);
    std::cout << "account " << user << " stored in " << ClientSettings::SettingsPath() << '\n';
    TellRunningClient();
    return kDone;
}

int CommandLineTool::SetServer(const std::vector<std::string>& args)
{
    if (args.empty() || args.size() > 2)
        return Fail(kBadUsage, "--set-server takes one or two HOST[:PORT]");
    std::string hosts[2];
    std::optional<int> port;
    // Each word may carry ":PORT". The host part is cut at the first colon, so "host:" or "a:1:2"
    // fail in ParsePort.
    for (size_t i = 0; i < args.size(); ++i) {
        std::string host = args[i];
        if (const auto colon = host.find(':'); colon != std::string::npos) {
            const auto value = ParsePort(host.substr(colon + 1));
            if (!value)
                return Fail(kBadUsage, "bad port in '" + args[i] + "': 1 to 65535");
            // Both servers use the one MAIN_PORT. "a:8000 b" sets 8000 for both, while "a:8000
            // b:9000" is refused.
            if (port && *port != *value)
                return Fail(kBadUsage, "both servers share the login port: give one port");
            port = value;
            host.resize(colon);
        }
        if (!ValidHost(host))
            return Fail(kBadUsage, "bad host name '" + host + "'");
        hosts[i] = host;
    }
    // One host fills both server entries.
    if (args.size() == 1)
        hosts[1] = hosts[0];

    ClientSettings& settings = ClientSettings::Instance();
    if (!settings.Load())
        return Fail(kFailed, "cannot read " + settings.LastError());
    settings.SetServer1(hosts[0]);
    settings.SetServer2(hosts[1]);
    // Without a port the stored MAIN_PORT stays, and it is the one printed below.
    if (port)
        settings.SetMainPort(*port);
    if (std::string error; !SaveSettings(settings, error))
        return Fail(kFailed, error);
    std::cout << "servers " << hosts[0] << ", " << hosts[1] << " port " << settings.GetMainPort()
              << " stored in " << ClientSettings::SettingsPath() << '\n';
    return kDone;
}

int CommandLineTool::AutoLogin(const std::vector<std::string>& args)
{
    // Only the exact words "yes" and "no" are accepted.
    if (args.size() != 1 || (args[0] != "yes" && args[0] != "no"))
        return Fail(kBadUsage, "--auto-login takes yes or no");
    ClientSettings& settings = ClientSettings::Instance();
    if (!settings.Load())
        return Fail(kFailed, "cannot read " + settings.LastError());
    const bool on = args[0] == "yes";
    // As the tray's switch: a login without anybody needs the password kept.
    if (on)
        settings.SetSavePassword(true);
    // Turning it off leaves SAVE_PASSWORD as it was.
    settings.SetAutoLogin(on);
    if (std::string error; !SaveSettings(settings, error))
        return Fail(kFailed, error);
    std::cout << "automatic login " << (on ? "on" : "off") << '\n';
    return kDone;
}

int CommandLineTool::ShowConfig()
{
    ClientSettings& settings = ClientSettings::Instance();
    if (!settings.Load())
        return Fail(kFailed, "cannot read " + settings.LastError());
    auto row = [](const std::string& key, const std::string& value, const char* meaning) {
        // Each key=value is padded to 32 columns so that meanings line up. A longer pair just
        // pushes its meaning right.
        std::string padded = key + "=" + value;
        if (padded.size() < 32)
            padded.resize(32, ' ');
        std::cout << padded << "  " << meaning << '\n';
    };
    auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
    row("SERVER1", settings.GetServer1(), "first server");
    row("SERVER2", settings.GetServer2(), "second server");
    row("MAIN_PORT", std::to_string(settings.GetMainPort()), "login port");
    row("ASS_PORT", std::to_string(settings.GetAssPort()), "heartbeat port");
    row("USER_NAME", settings.GetUserName(), "account");
    // The password is never shown, only whether one is stored.
    row("USER_PASSWORD", settings.GetPassword().empty() ? "" : "********",
        "password (Base64 in the file)");
    row("SAVE_PASSWORD", flag(settings.GetSavePassword()), "keep the password");
    row("AUTO_LOGIN", flag(settings.GetAutoLogin()), "log in at start-up");
    row("SHOW_MAIN_AFTER_LOGIN", flag(settings.GetShowMainAfterLogin()),
        "open the main panel after login");
    row("NOTIFY", flag(settings.GetNotify()), "desktop notifications");
    row("CLIENT_KEY", settings.GetClientKey(), "key of the last session");
    row("ENABLE_UPNP", flag(settings.GetEnableUpnp()), "map a router port by UPnP");
    row("UPNP_LOCAL_ADDR", settings.GetUpnpLocalAddr(), "mapped local address");
    row("UPNP_LOCAL_PORT", std::to_string(settings.GetUpnpLocalPort()), "mapped local port");
    row("UPNP_EXTERN_PORT", std::to_string(settings.GetUpnpExternPort()), "router port");
    const int domains = settings.GetDomainCount();
    row("DOMAIN_COUNT", std::to_string(domains), "domains this client keeps");
    // Domains are listed under indexes 0 to DOMAIN_COUNT - 1.
    for (int i = 0; i < domains; ++i)
        row("DOMAIN" + std::to_string(i), settings.GetDomain(i), "domain");
    const auto warnings = settings.LoadWarnings();
    if (!warnings.empty())
        std::cout << "\nlines the client reads otherwise than they look:\n";
    for (const ClientSettings::LoadWarning& warning : warnings)
        std::cout << "  line " << warning.line << ": " << WarningMeaning(warning) << '\n';
    std::cout << "\nsettings file: " << ClientSettings::SettingsPath()
              << "\nlog file:      " << Logger::LogPath() << '\n';
    return kDone;
}

int CommandLineTool::Status(bool json)
{
    std::string answer;
    switch (ControlClient::Ask(m_instanceName, "status", answer)) {
    case ControlClient::Result::NotRunning:
        // In JSON mode, "not running" still goes to stdout as JSON for scripts, besides the error
        // on stderr.
        if (json)
            std::cout << Json{{"state", "not running"}}.dump() << '\n';
        return Fail(kNotRunning, "no client is running");
    case ControlClient::Result::Failed:
        return Fail(kFailed, "the running client did not answer");
    case ControlClient::Result::Answered:
        break;
    }
    // Parsing without exceptions gives a discarded value on bad input, which fails the is_object
    // check.
    const Json status = Json::parse(answer, nullptr, false);
    if (!status.is_object())
        return Fail(kFailed, "the running client's answer is not JSON");
    if (status.contains("error"))
        return Fail(kFailed, "the running client refused: " + status.value("error", ""));
    const bool online = status.value("state", "") == "online";
    if (json) {
        // JSON mode passes the client's answer on unchanged. The exit code still tells online from
        // not online.
        std::cout << answer << '\n';
        return online ? kDone : kNotOnline;
    }
    auto text = [&status](const char* key) {
        const auto it = status.find(key);
        // A missing key or a non-string value shows "-".
        return it != status.end() && it->is_string() ? it->get<std::string>() : std::string("-");
    };
    std::cout << "state:          " << text("state") << '\n'
              << "account:        " << text("account") << '\n'
              << "server:         " << text("server") << '\n'
              << "egress address: " << text("egress") << '\n'
              << "session age:    " << Age(status.value("session_age_s", Json())) << '\n'
              << "last heartbeat: ";
    // The heartbeat line is filled only when the answer carries a numeric report span.
    if (status.value("report_span_s", Json()).is_number())
        std::cout << Age(status["last_heartbeat_age_s"]) << " ago, every "
                  << status["report_span_s"].dump() << " s\n";
    else
        std::cout << "-\n";
    // A missing "upnp" member reads as an empty object, which shows no mapping.
    const Json upnp = status.value("upnp", Json::object());
    if (upnp.value("mapped", false))
        std::cout << "UPnP mapping:   port " << upnp.value("external_port", 0) << " on "
                  << upnp.value("external_address", "") << '\n';
    else
        std::cout << "UPnP mapping:   none\n";
    for (const Json& domain : status.value("domains", Json::array()))
        std::cout << "domain:         " << domain.value("name", "") << "  level "
                  << domain.value("level", 0) << "  expires "
                  << (domain.value("expiry", "").empty() ? "-" : domain.value("expiry", ""))
                  << (domain.value("resolves_here", false) ? "  resolves here" : "") << '\n';
    return online ? kDone : kNotOnline;
}

int CommandLineTool::Ask(const std::string& command)
{
    std::string answer;
    switch (ControlClient::Ask(m_instanceName, command, answer)) {
    case ControlClient::Result::NotRunning:
        return Fail(kNotRunning, "no client is running");
    case ControlClient::Result::Failed:
        return Fail(kFailed, "the running client did not answer");
    case ControlClient::Result::Answered:
        break;
    }
    const Json reply = Json::parse(answer, nullptr, false);
    // The answer counts as success only when it is a JSON object with "ok" true. Otherwise its
    // "error" text is shown, or the raw answer when that is missing or not JSON.
    if (!reply.is_object() || !reply.value("ok", false))
        return Fail(kFailed, "the running client refused: " +
                                 (reply.is_object() ? reply.value("error", answer) : answer));
    std::cout << (command == "login" ? "the running client logs in\n"
                                     : "the running client logs out\n");
    return kDone;
}

void CommandLineTool::TellRunningClient()
{
    std::string answer;
    // An answer of any content counts as taken. The running client reloads the file and logs in
    // again.
    switch (ControlClient::Ask(m_instanceName, "reload-account", answer)) {
    case ControlClient::Result::Answered:
        std::cout << "the running client logs in again with it\n";
        break;
    case ControlClient::Result::Failed:
        std::cerr << "qelclient: the running client did not answer; restart it to use the "
                     "new account\n";
        break;
    case ControlClient::Result::NotRunning:
        // With no client running there is nothing to tell: a client started later loads the
        // settings from the file.
        break;
    }
}

int CommandLineTool::Check()
{
    std::string answer;
    // Both a running client and one that did not answer count as running. Only a clean "not
    // running" allows a login of its own.
    if (ControlClient::Ask(m_instanceName, "status", answer) != ControlClient::Result::NotRunning)
        return Fail(kFailed, "a client is running; stop it before --check");
    ClientSettings& settings = ClientSettings::Instance();
    if (!settings.Load())
        return Fail(kFailed, "cannot read " + settings.LastError());
    if (settings.GetUserName().empty())
        return Fail(kFailed, "no account stored (see --set-account)");

    DynamicDns& engine = DynamicDns::Instance();
    if (!engine.Start())
        return Fail(kFailed, "cannot open the UDP socket");
    CheckObserver observer;
    // The observer lives on this stack. It is removed before the engine stops and before the
    // function returns.
    engine.AddObserver(&observer);
    engine.StartLogin(LoginTarget::FromSettings(settings));
    std::cout << "logging in as " << settings.GetUserName() << " ..." << std::endl;
    // One round over the four servers, each given the login's first time-out.
    const auto outcome = observer.Wait(std::chrono::milliseconds(4 * LoginState::kFirstInterval));
    engine.RemoveObserver(&observer);
    SessionStatus status;
    // The status is taken before Stop, while it still names the server that answered.
    engine.QueryStatus(status);
    // Sends the offline notice while online.
    engine.Stop();
    // The outcome is judged only after Stop, so the engine is stopped on every path once it has
    // started.
    if (!outcome)
        return Fail(kFailed, "no answer from any server");
    if (!outcome->first)
        return Fail(kFailed, "refused: " + outcome->second);
    std::cout << "accepted by " << status.server << ", egress address " << outcome->second
              << "\noffline notice sent\n";
    return kDone;
}

int CommandLineTool::Service(bool install)
{
    const ServiceInstaller::Outcome outcome =
        install ? ServiceMode::InstallService() : ServiceMode::RemoveService();
    // "shown" false means no way of starting at boot is known on this system. Otherwise the text
    // is printed on stdout on success and as the error on failure.
    if (!outcome.shown)
        return Fail(kFailed, "no start at boot is known on this system");
    if (outcome.succeeded) {
        std::cout << outcome.text << '\n';
        return kDone;
    }
    return Fail(kFailed, outcome.text);
}
