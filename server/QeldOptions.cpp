#include "server/QeldOptions.h"

#include <charconv>
#include <toml++/toml.h>

namespace {

bool ToInt(const std::string& text, int low, int high, int& value)
{
    int parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

bool ToRule(const std::string& text, QeldServer::EndedDomains& rule)
{
    if (text == "keep")
        rule = QeldServer::EndedDomains::Keep;
    else if (text == "withdraw")
        rule = QeldServer::EndedDomains::Withdraw;
    else
        return false;
    return true;
}

} // namespace

std::string QeldOptions::Usage()
{
    return "usage: qeld --state-dir DIR [options]\n"
           "\n"
           "  --config FILE         settings in TOML; the options below override it\n"
           "  --state-dir DIR       where the accounts, domains and sessions are kept\n"
           "  --listen ADDR         address of the UDP ports (default 0.0.0.0)\n"
           "  --main-port P         login port (default 9994)\n"
           "  --second-port Q       heartbeat port (default 9993)\n"
           "  --dns ADDR:PORT       where DNS questions are answered\n"
           "  --zone ZONE           a zone answered there (repeat for more)\n"
           "  --span-ms N           heartbeat span handed to clients (default 60000)\n"
           "  --foreground          log lines to stderr instead of the journal\n"
           "  --help, --version\n"
           "\n"
           "Config keys: state_dir, listen, main_port, second_port, dns, zones, span_ms,\n"
           "relogin_hours, server1, server2, redirect1, redirect2, ended_domains\n"
           "(\"keep\" or \"withdraw\"), failures_per_source, failures_per_account.\n"
           "Exit codes: 0 stopped, 1 failed, 2 bad usage.\n";
}

bool QeldOptions::SetDns(const std::string& text)
{
    // ADDR:PORT, or [IPv6]:PORT.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 ||
        !ToInt(text.substr(colon + 1), 1, 65535, dnsPort)) {
        error = "--dns wants ADDR:PORT, not " + text;
        return false;
    }
    dnsAddress = text.substr(0, colon);
    if (dnsAddress.size() > 2 && dnsAddress.front() == '[' && dnsAddress.back() == ']')
        dnsAddress = dnsAddress.substr(1, dnsAddress.size() - 2);
    return true;
}

bool QeldOptions::ReadConfig(const std::string& path)
{
    toml::table table;
    try {
        table = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        error = path + ": " + std::string(e.description()) + " at line " +
                std::to_string(e.source().begin.line);
        return false;
    }
    const auto text = [&](const char* key, std::string& out) {
        if (auto value = table[key].value<std::string>())
            out = *value;
        else if (table.contains(key))
            error = path + ": " + key + " must be a string";
    };
    const auto number = [&](const char* key, int low, int high, int& out) {
        if (!table.contains(key))
            return;
        const auto value = table[key].value<std::int64_t>();
        if (!value || *value < low || *value > high)
            error = path + ": " + key + " must be a number from " + std::to_string(low) + " to " +
                    std::to_string(high);
        else
            out = static_cast<int>(*value);
    };
    text("state_dir", stateDir);
    text("listen", server.listen);
    number("main_port", 0, 65535, server.mainPort);
    number("second_port", 0, 65535, server.secondPort);
    number("span_ms", 200, 3600000, server.reportSpanMs);
    number("relogin_hours", 0, 1193, server.reloginHours);
    text("server1", server.server1);
    text("server2", server.server2);
    text("redirect1", server.redirect1);
    text("redirect2", server.redirect2);
    number("failures_per_source", 1, 1000000, server.failuresPerSource);
    number("failures_per_account", 1, 1000000, server.failuresPerAccount);
    std::string rule;
    text("ended_domains", rule);
    if (!rule.empty() && !ToRule(rule, server.endedDomains))
        error = path + ": ended_domains is \"keep\" or \"withdraw\"";
    std::string dns;
    text("dns", dns);
    if (!dns.empty() && error.empty() && !SetDns(dns))
        error = path + ": " + error;
    if (const auto* list = table["zones"].as_array()) {
        for (const auto& zone : *list) {
            if (auto name = zone.value<std::string>())
                zones.push_back(*name);
            else
                error = path + ": zones must be strings";
        }
    }
    return error.empty();
}

QeldOptions::Outcome QeldOptions::Parse(const std::vector<std::string>& args)
{
    // The file first, wherever --config stands, so that the command line wins.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help")
            return Outcome::Help;
        if (args[i] == "--version")
            return Outcome::Version;
        if (args[i] == "--config") {
            if (i + 1 >= args.size()) {
                error = "--config wants a file";
                return Outcome::Bad;
            }
            configFile = args[i + 1];
        }
    }
    if (!configFile.empty() && !ReadConfig(configFile))
        return Outcome::Bad;

    std::vector<std::string> commandZones;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--foreground") {
            foreground = true;
            continue;
        }
        if (option.rfind("--", 0) != 0) {
            error = "unexpected argument " + option;
            return Outcome::Bad;
        }
        if (i + 1 >= args.size()) {
            error = option + " wants a value";
            return Outcome::Bad;
        }
        const std::string& value = args[++i];
        bool ok = true;
        if (option == "--config")
            continue;
        else if (option == "--state-dir")
            stateDir = value;
        else if (option == "--listen")
            server.listen = value;
        else if (option == "--main-port")
            ok = ToInt(value, 0, 65535, server.mainPort);
        else if (option == "--second-port")
            ok = ToInt(value, 0, 65535, server.secondPort);
        else if (option == "--span-ms")
            ok = ToInt(value, 200, 3600000, server.reportSpanMs);
        else if (option == "--dns") {
            if (!SetDns(value))
                return Outcome::Bad;
        } else if (option == "--zone")
            commandZones.push_back(value);
        else {
            error = "unknown option " + option;
            return Outcome::Bad;
        }
        if (!ok) {
            error = option + " cannot be " + value;
            return Outcome::Bad;
        }
    }
    if (!commandZones.empty())
        zones = commandZones;
    if (stateDir.empty()) {
        error = "--state-dir is needed";
        return Outcome::Bad;
    }
    if (server.mainPort != 0 && server.mainPort == server.secondPort) {
        error = "the main and second ports must differ";
        return Outcome::Bad;
    }
    if (!dnsAddress.empty() && zones.empty()) {
        error = "--dns wants at least one --zone";
        return Outcome::Bad;
    }
    return Outcome::Run;
}
