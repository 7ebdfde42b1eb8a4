/*
 * Builds qeld's settings from an optional TOML file and the command line, in that order, so that
 * an option on the command line overrides the file. Parse first scans the arguments for --help,
 * --version and --config, lets ReadConfig fill the public fields, then applies the options in a
 * second pass. After that it falls back to $STATE_DIRECTORY and runs checks that span several
 * fields, ending in CheckUpdate. The RFC 2136 update settings can come from the [update] table,
 * the --update options or a key file read by ReadKeyFile. m_updateWanted records that any of them
 * appeared, and only then are they checked together. Each failure leaves its message in error.
 */
#include "server/QeldOptions.h"

#include "server/NameRules.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sodium.h>
#include <sys/stat.h>
#include <toml++/toml.h>

namespace {

// Accepts only a whole decimal number from low to high inclusive. An empty string, trailing text
// such as "53x" or a value out of range fails and leaves value unchanged.
bool ToInt(const std::string& text, int low, int high, int& value)
{
    int parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

// The match is exact and case-sensitive; an unknown word returns false and leaves rule unchanged.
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

bool IsAddress(const std::string& text)
{
    // True only for a literal IPv4 or IPv6 address, never a host name; the 16-byte buffer fits
    // either form.
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// ADDR:PORT or [IPv6]:PORT.
bool SplitAddressPort(const std::string& text, std::string& address, int& port)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || !ToInt(text.substr(colon + 1), 1, 65535, port))
        return false;
    address = text.substr(0, colon);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    return true;
}

// The TSIG algorithms libldns signs with.
bool IsTsigAlgorithm(const std::string& name)
{
    for (const char* known :
         {"hmac-sha1", "hmac-sha224", "hmac-sha256", "hmac-sha384", "hmac-sha512"}) {
        if (name == known)
            return true;
    }
    return false;
}

bool IsBase64(const std::string& text)
{
    if (text.empty())
        return false;
    // The decoded bytes never outnumber the text, so text.size() bytes always suffice. With no
    // characters to ignore, decoding must consume the whole text and yield at least one byte; an
    // embedded space stops it early and fails the end check.
    std::string bytes(text.size(), '\0');
    size_t length = 0;
    const char* end = nullptr;
    return sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                             text.data(), text.size(), nullptr, &length, &end,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           end == text.data() + text.size() && length > 0;
}

std::string Trim(const std::string& text)
{
    // Strips spaces, tabs, CR and LF at both ends; all-blank input gives an empty string.
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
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
           "  --update ADDR:PORT    send RFC 2136 updates to this primary DNS server\n"
           "  --update-zone ZONE    the zone updated there\n"
           "  --update-key-file F   its TSIG key, one line [ALGORITHM:]NAME:SECRET\n"
           "  --update-ttl N        TTL of the records sent (default 60)\n"
           "  --foreground          log lines to stderr instead of the journal\n"
           "  --help, --version\n"
           "\n"
           "Config keys: state_dir, listen, main_port, second_port, dns, zones, span_ms,\n"
           "relogin_hours, server1, server2, redirect1, redirect2, ended_domains\n"
           "(\"keep\" or \"withdraw\"), failures_per_source, failures_per_account; in a table\n"
           "[update]: server, port, zone, key_name, key_algorithm, key_secret, key_file, ttl.\n"
           "Without --state-dir or state_dir, $STATE_DIRECTORY is the state folder.\n"
           "Exit codes: 0 stopped, 1 failed, 2 bad usage.\n";
}

bool QeldOptions::SetDns(const std::string& text)
{
    // Unlike SetUpdateServer, this does not require the address to be an IP literal.
    if (!SplitAddressPort(text, dnsAddress, dnsPort)) {
        error = "--dns wants ADDR:PORT, not " + text;
        return false;
    }
    return true;
}

bool QeldOptions::SetUpdateServer(const std::string& text)
{
    if (!SplitAddressPort(text, update.server, update.port) || !IsAddress(update.server)) {
        error = "--update wants the primary's IP ADDR:PORT, not " + text;
        return false;
    }
    // Marks updates as wanted, so that CheckUpdate later insists on a zone and a well-formed key.
    m_updateWanted = true;
    return true;
}

bool QeldOptions::ReadKeyFile(const std::string& given)
{
    // A relative name is a systemd credential (LoadCredential=) when qeld runs as the
    // service, else it lies beside the config file.
    std::string path = given;
    // With CREDENTIALS_DIRECTORY=/run/credentials/qeld.service, "dns.key" becomes
    // "/run/credentials/qeld.service/dns.key". Without it, but with a config at conf/qeld.toml, it
    // becomes "conf/dns.key". With neither it stays relative to the working directory.
    if (!path.empty() && path.front() != '/') {
        const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
        if (credentials && *credentials)
            path = std::string(credentials) + "/" + path;
        else if (!m_configDir.empty())
            path = m_configDir + "/" + path;
    }
    // The resolved path is kept even when reading fails below.
    updateKeyFile = path;
    struct stat info = {};
    // Under the unit a key beside the config file is root's, out of the service user's
    // reach: the way to it is a credential.
    const auto unreadable = [&](int cause) {
        error = "key file " + path + " cannot be read: " + std::strerror(cause);
        // systemd sets INVOCATION_ID for a unit's processes, so the hint is added only for a
        // permission error while running as a service.
        if (cause == EACCES && std::getenv("INVOCATION_ID"))
            error += " (hand it over with LoadCredential=)";
        return false;
    };
    if (stat(path.c_str(), &info) != 0)
        return unreadable(errno);
    if (!S_ISREG(info.st_mode)) {
        error = "key file " + path + " is not a file";
        return false;
    }
    // Any permission bit for group or others is refused, including read-only ones such as 0640.
    if ((info.st_mode & 077) != 0) {
        error = "key file " + path + " is open to its group or others: chmod 600 it";
        return false;
    }
    std::ifstream in(path);
    if (!in)
        return unreadable(errno);
    std::string line;
    std::string key;
    // Blank and # lines are skipped. A second key line clears the first and stops reading, so the
    // format check below refuses the file.
    while (in && std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line.front() == '#')
            continue;
        if (!key.empty()) {
            key.clear();
            break;
        }
        key = line;
    }
    // A read error, as opposed to reaching the end of the file, is reported as unreadable.
    if (!in.eof() && in.fail())
        return unreadable(errno);
    // [ALGORITHM:]NAME:SECRET, as kdig -y and nsupdate -y take it.
    const size_t last = key.rfind(':');
    if (key.empty() || last == std::string::npos || last == 0) {
        error = "key file " + path + " wants one line [ALGORITHM:]NAME:SECRET";
        return false;
    }
    // The secret is what follows the last colon, and the first colon in the rest splits off an
    // algorithm. "hmac-sha256:key1:SECRET" gives algorithm hmac-sha256, name key1 and secret
    // SECRET, while "key1:SECRET" sets only name and secret and leaves keyAlgorithm as it was.
    update.keySecret = key.substr(last + 1);
    const std::string head = key.substr(0, last);
    const size_t first = head.find(':');
    if (first == std::string::npos) {
        update.keyName = head;
    } else {
        update.keyAlgorithm = head.substr(0, first);
        update.keyName = head.substr(first + 1);
    }
    // An empty secret passes here, and CheckUpdate then refuses a name without a secret.
    if (update.keyName.empty()) {
        error = "key file " + path + " names no key";
        return false;
    }
    return true;
}

bool QeldOptions::CheckUpdate()
{
    // Even --update-zone alone sets m_updateWanted, and with it requires a server address and a
    // known algorithm.
    if (!m_updateWanted)
        return true;
    if (update.zone.empty()) {
        error = "RFC 2136 updates want a zone (--update-zone, or zone in [update])";
        return false;
    }
    const auto zone = NameRules::NormalDomain(update.zone);
    if (!zone) {
        error = "the update zone is not a domain name: " + update.zone;
        return false;
    }
    // Later users of the zone see its normalised form.
    update.zone = *zone;
    if (!IsAddress(update.server)) {
        error = "the update server must be an IP address, not " + update.server;
        return false;
    }
    // A key is optional, but its name and secret come as a pair.
    if (update.keyName.empty() != update.keySecret.empty()) {
        error = "a TSIG key wants both a name and a secret";
        return false;
    }
    if (!update.keyName.empty() && !NameRules::NormalDomain(update.keyName)) {
        error = "the TSIG key name is not a domain name: " + update.keyName;
        return false;
    }
    if (!update.keySecret.empty() && !IsBase64(update.keySecret)) {
        error = "the TSIG secret is not Base64";
        return false;
    }
    // The algorithm is checked even without a key, so an unknown key_algorithm is refused on its
    // own.
    if (!IsTsigAlgorithm(update.keyAlgorithm)) {
        error = "the TSIG algorithm is one of hmac-sha1, hmac-sha224, hmac-sha256, "
                "hmac-sha384, hmac-sha512, not " +
                update.keyAlgorithm;
        return false;
    }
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
    // text and number note a wrongly typed or out-of-range key in error and carry on, so one pass
    // reads every key and only the last message survives. A missing key leaves its field as it
    // was.
    const auto text = [&](const char* key, std::string& out) {
        if (auto value = table[key].value<std::string>())
            out = *value;
        else if (table.contains(key))
            error = path + ": " + key + " must be a string";
    };
    const auto number = [&](const char* key, int low, int high, int& out) {
        if (!table.contains(key))
            return;
        // Read as a 64-bit integer and range-checked before narrowing, so a huge value reports an
        // error instead of wrapping into int.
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
    // dns is applied only while no earlier key has failed, because SetDns writes its own message
    // into error, which then gets the path in front.
    if (!dns.empty() && error.empty() && !SetDns(dns))
        error = path + ": " + error;
    // Zones from the file are appended; a zones key that is not an array is passed over.
    if (const auto* list = table["zones"].as_array()) {
        for (const auto& zone : *list) {
            if (auto name = zone.value<std::string>())
                zones.push_back(*name);
            else
                error = path + ": zones must be strings";
        }
    }
    if (!error.empty())
        return false;
    // A plain value under update is refused here, since as_table below would pass over it.
    if (table.contains("update") && !table["update"].is_table()) {
        error = path + ": update must be a table, [update]";
        return false;
    }
    if (const auto* section = table["update"].as_table()) {
        m_updateWanted = true;
        static const char* const kKeys[] = {"server",        "port",       "zone",     "key_name",
                                            "key_algorithm", "key_secret", "key_file", "ttl"};
        // Any key outside kKeys, such as a misspelt one, ends parsing at once.
        for (const auto& [key, value] : *section) {
            bool known = false;
            for (const char* k : kKeys)
                known = known || key.str() == k;
            if (!known) {
                error = path + ": [update] has no key " + std::string(key.str());
                return false;
            }
        }
        const auto updateText = [&](const char* key, std::string& out) {
            if (auto value = (*section)[key].value<std::string>())
                out = *value;
            else if (section->contains(key))
                error = path + ": update." + key + " must be a string";
        };
        updateText("server", update.server);
        // An absent port keeps update.port as it was.
        int port = update.port;
        if (section->contains("port")) {
            const auto value = (*section)["port"].value<std::int64_t>();
            if (!value || *value < 1 || *value > 65535)
                error = path + ": update.port must be a number from 1 to 65535";
            else
                port = static_cast<int>(*value);
        }
        update.port = port;
        updateText("zone", update.zone);
        updateText("key_name", update.keyName);
        updateText("key_algorithm", update.keyAlgorithm);
        updateText("key_secret", update.keySecret);
        std::string keyFile;
        updateText("key_file", keyFile);
        if (section->contains("ttl")) {
            const auto value = (*section)["ttl"].value<std::int64_t>();
            if (!value || *value < 0 || *value > 86400)
                error = path + ": update.ttl must be a number from 0 to 86400";
            else
                update.ttl = static_cast<std::uint32_t>(*value);
        }
        if (!error.empty())
            return false;
        // key_algorithm may stand beside key_file, but ReadKeyFile overwrites it when the file
        // names an algorithm.
        if (!keyFile.empty()) {
            if (!update.keySecret.empty() || !update.keyName.empty()) {
                error = path + ": [update] takes key_file or key_name and key_secret, not both";
                return false;
            }
            const size_t slash = path.rfind('/');
            // A relative key_file is resolved against the config file's folder: "etc/qeld.toml"
            // gives "etc", and a bare "qeld.toml" gives ".".
            m_configDir = slash == std::string::npos ? "." : path.substr(0, slash);
            if (!ReadKeyFile(keyFile)) {
                error = path + ": " + error;
                return false;
            }
        }
    }
    return error.empty();
}

QeldOptions::Outcome QeldOptions::Parse(const std::vector<std::string>& args)
{
    // The file first, wherever --config stands, so that the command line wins.
    for (size_t i = 0; i < args.size(); ++i) {
        // --help or --version anywhere ends parsing before the config file is read, whatever else
        // is wrong.
        if (args[i] == "--help")
            return Outcome::Help;
        if (args[i] == "--version")
            return Outcome::Version;
        if (args[i] == "--config") {
            if (i + 1 >= args.size()) {
                error = "--config wants a file";
                return Outcome::Bad;
            }
            // With several --config options, only the last one is read.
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
        // Every option but --foreground takes the next argument as its value, --config too, which
        // was read already and is only skipped here.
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
            // Options apply in order, so a later --dns replaces the file's value or an earlier
            // one.
            if (!SetDns(value))
                return Outcome::Bad;
        } else if (option == "--zone")
            commandZones.push_back(value);
        else if (option == "--update") {
            if (!SetUpdateServer(value))
                return Outcome::Bad;
        } else if (option == "--update-zone") {
            update.zone = value;
            m_updateWanted = true;
        } else if (option == "--update-key-file") {
            // Clearing the key fields and m_configDir lets a key file from the command line
            // replace any key from the config, and keeps a relative name from resolving against
            // the config folder.
            update.keyName.clear();
            update.keySecret.clear();
            update.keyAlgorithm = DnsUpdater::Config().keyAlgorithm;
            m_configDir.clear();
            if (!ReadKeyFile(value))
                return Outcome::Bad;
            m_updateWanted = true;
        } else if (option == "--update-ttl") {
            int ttl = 0;
            ok = ToInt(value, 0, 86400, ttl);
            update.ttl = static_cast<std::uint32_t>(ttl);
            m_updateWanted = true;
        } else {
            error = "unknown option " + option;
            return Outcome::Bad;
        }
        if (!ok) {
            error = option + " cannot be " + value;
            return Outcome::Bad;
        }
    }
    // Zones from the command line replace the file's list rather than extending it.
    if (!commandZones.empty())
        zones = commandZones;
    if (stateDir.empty()) {
        // systemd's StateDirectory=; a list when the unit names several, the first is ours.
        const char* fromSystemd = std::getenv("STATE_DIRECTORY");
        if (fromSystemd && *fromSystemd) {
            stateDir = fromSystemd;
            stateDir = stateDir.substr(0, stateDir.find(':'));
        }
    }
    if (stateDir.empty()) {
        error = "--state-dir is needed (or state_dir in the config file, or $STATE_DIRECTORY)";
        return Outcome::Bad;
    }
    // Two zero ports are allowed; only equal nonzero ports clash, such as 9994 and 9994.
    if (server.mainPort != 0 && server.mainPort == server.secondPort) {
        error = "the main and second ports must differ";
        return Outcome::Bad;
    }
    if (!dnsAddress.empty() && zones.empty()) {
        error = "--dns wants at least one --zone";
        return Outcome::Bad;
    }
    // Runs after the file and the command line are merged, so it sees the final update settings.
    if (!CheckUpdate())
        return Outcome::Bad;
    return Outcome::Run;
}
