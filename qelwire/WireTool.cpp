/*
 * Implements the qelwire command line. Run hands the first argument to one subcommand, which
 * checks its arguments, writes one result line to m_out and returns 0. Bad input goes through
 * Fail, which writes one escaped line to m_err and returns 2, and every check runs before any
 * output is written. seal and open wrap EncryptData and DecryptData. decode turns a hex datagram
 * into one line of JSON via DdnsCodec. login, heartbeat and offline build datagrams with DdnsCodec
 * into fixed-size buffers and print them as hex.
 */
#include "qelwire/WireTool.h"

#include "config/KeyValueMap.h"
#include "ddns/DataSeal.h"
#include "ddns/DdnsCodec.h"
#include "platform/Hex.h"
#include "platform/WireText.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kUsage =
    "usage: qelwire seal [--hex] TEXT | open [--hex] SEALED | decode HEX | "
    "login KEY=VALUE... | heartbeat KEY | offline KEY | --help | --version";

constexpr const char* kHelp =
    "usage: qelwire COMMAND ARGUMENT...\n"
    "Seals, opens, builds and decodes the client's datagrams.\n"
    "\n"
    "  seal [--hex] TEXT        seal TEXT (with --hex: the bytes HEX) as the Data field\n"
    "  open [--hex] SEALED      open a sealed Data field (with --hex: print the bytes as hex)\n"
    "  decode HEX               print one datagram as JSON\n"
    "  login KEY=VALUE...       build a login request; keys UserName and Password\n"
    "                           (required), K, MapPort, MapAddr, Domain (repeatable)\n"
    "  heartbeat KEY            build a heartbeat for the session KEY\n"
    "  offline KEY              build an offline notice for the session KEY\n"
    "  -h, --help               print this help and exit\n"
    "  -V, --version            print the version and exit\n"
    "\n"
    "Bad input prints one line on stderr and exits with 2.\n";

// The outer and inner lists end their pairs with this byte: no value may hold it.
constexpr char kListSeparator = '\x01';

// Values holding 0x01 are refused before building, because that byte would split one field into
// two.
bool HoldsSeparator(const std::string& value)
{
    return value.find(kListSeparator) != std::string::npos;
}

// Wire text shown as UTF-8, whichever of UTF-8 and GBK it came in.
Json Fields(const KeyValueMap& list)
{
    Json fields = Json::object();
    // Keys and values are both converted. Two keys that convert to the same text leave the later
    // value in the first key's position.
    for (const auto& [key, value] : list.Entries())
        fields[WireTextToUtf8(key)] = WireTextToUtf8(value);
    return fields;
}

Json ReplyJson(const LoginReply& reply)
{
    Json domains = Json::array();
    for (const auto& d : reply.domains)
        domains.push_back({{"name", d.name},
                           {"level", d.level},
                           {"alsoOn", d.alsoOn},
                           {"expiry", d.expiry},
                           {"resolvesHere", d.resolvesHere}});
    return {{"accepted", reply.accepted},
            {"egress", WireTextToUtf8(reply.egress)},
            {"key", WireTextToUtf8(reply.key)},
            {"hasTop", reply.hasTop},
            {"reportSpan", reply.reportSpan},
            {"msg", reply.msg},
            {"server1", WireTextToUtf8(reply.server1)},
            {"server2", WireTextToUtf8(reply.server2)},
            {"version", WireTextToUtf8(reply.version)},
            {"downloadUrl", WireTextToUtf8(reply.downloadUrl)},
            {"reloginHours", reply.reloginHours},
            {"errorCode", reply.errorCode},
            {"forceUpdate", reply.forceUpdate},
            {"domains", domains}};
}

} // namespace

int WireTool::Fail(const std::string& message)
{
    // Messages quote the input: its control bytes are escaped, so that the message stays
    // one line and cannot drive the terminal.
    std::string line;
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x20, and 0x7f, become \xNN in lower-case hex, so a newline shows as \x0a;
        // bytes from 0x80 up pass unchanged.
        if (byte < 0x20 || byte == 0x7f) {
            static const char digits[] = "0123456789abcdef";
            line += "\\x";
            line += digits[byte >> 4];
            line += digits[byte & 15];
        } else {
            line += c;
        }
    }
    m_err << "qelwire: " << line << "\n";
    return 2;
}

int WireTool::Run(const std::vector<std::string>& args)
{
    if (args.empty())
        return Fail(kUsage);
    const std::string& command = args[0];
    // Help and version are answered only when they stand alone, so "--help x" fails instead of
    // printing.
    if (command == "-h" || command == "--help" || command == "-V" || command == "--version") {
        if (args.size() != 1)
            return Fail(command + " takes no arguments");
        if (command == "-h" || command == "--help")
            m_out << kHelp;
        else
            m_out << "qelwire " << QEL_VERSION << "\n";
        return 0;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "seal")
        return Seal(rest);
    if (command == "open")
        return Open(rest);
    if (command == "decode")
        return Decode(rest);
    if (command == "login")
        return Login(rest);
    if (command == "heartbeat" || command == "offline")
        return SessionKeyDatagram(command, rest);
    return Fail("unknown command '" + command + "'; " + kUsage);
}

int WireTool::Seal(const std::vector<std::string>& args)
{
    // --hex is recognised only as the first argument. "seal --hex" alone has one argument where
    // two are needed, so it fails.
    const bool hex = !args.empty() && args[0] == "--hex";
    if (args.size() != (hex ? 2u : 1u))
        return Fail("seal takes one TEXT (or --hex HEX)");
    // A TEXT that starts with -- is taken for an option, so such text can only be sealed in its
    // hex form.
    if (!hex && args[0].starts_with("--"))
        return Fail("unknown option '" + args[0] + "'; seal takes --hex");
    const auto plain = hex ? HexToBytes(args[1]) : std::optional<std::string>(args[0]);
    // Only the hex form can yield no value, so args[1] exists here.
    if (!plain)
        return Fail("not an even number of hex digits: '" + args[1] + "'");
    // Empty input, whether text or an empty hex string, is refused.
    if (plain->empty())
        return Fail("nothing to seal");
    m_out << EncryptData(*plain) << "\n";
    return 0;
}

int WireTool::Open(const std::vector<std::string>& args)
{
    const bool hex = !args.empty() && args[0] == "--hex";
    if (args.size() != (hex ? 2u : 1u))
        return Fail("open takes one SEALED text (or --hex SEALED)");
    if (!hex && args[0].starts_with("--"))
        return Fail("unknown option '" + args[0] + "'; open takes --hex");
    // Only what sealing can produce: whole 8-byte blocks, written in the alphabet without
    // spare letters.
    const std::string& sealed = args.back();
    const std::string blocks = DecodeSealAlphabet(sealed);
    // Re-encoding must reproduce the input exactly. This refuses characters outside the alphabet
    // and any other spelling of the same blocks; empty text and partial blocks fail too.
    if (blocks.empty() || blocks.size() % 8 != 0 || EncodeSealAlphabet(blocks) != sealed)
        return Fail("not a sealed text (whole 8-byte blocks in a-z A-Z 0-9 * _): '" + sealed + "'");
    // DecryptData takes the sealed text itself; the decoded blocks serve only for the check above.
    const std::string plain = DecryptData(sealed);
    if (hex)
        m_out << BytesToHex(plain) << "\n";
    else
        m_out << plain << "\n";
    return 0;
}

int WireTool::Decode(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return Fail("decode takes one datagram as HEX");
    const auto datagram = HexToBytes(args[0]);
    if (!datagram)
        return Fail("not an even number of hex digits: '" + args[0] + "'");

    const KeyValueMap outer = DdnsCodec::ParseList(*datagram);
    // An empty list gives command 0, which falls to the ignored case.
    const int command = outer.Empty() ? 0 : DdnsCodec::CommandOf(outer);
    Json result;
    switch (command) {
    case CMD_LOGIN: {
        // A login with no Data field is decoded as if Data were empty.
        const std::string* data = outer.Find("Data");
        result = {{"C", command},
                  {"fields", Fields(DdnsCodec::ParseList(DecryptData(data ? *data : "")))}};
        break;
    }
    case CMD_LOGIN_REPLY:
        result = {{"C", command}, {"reply", ReplyJson(DdnsCodec::ReadLoginReply(outer))}};
        break;
    // These are shown straight from the outer list, with nothing decrypted.
    case CMD_RELOGIN:
    case CMD_OFFLINE:
    case CMD_HEARTBEAT_ACK:
        result = {{"C", command}, {"fields", Fields(outer)}};
        break;
    default:
        result = {{"ignored", true}};
    }
    // Output is compact and on one line. Invalid UTF-8 in a string is replaced instead of making
    // dump throw, and non-ASCII is written as UTF-8, not escaped.
    m_out << result.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    return 0;
}

int WireTool::Login(const std::vector<std::string>& args)
{
    LoginRequest request;
    std::vector<std::string> seen;
    // Only the first '=' splits key from value, so Password=a=b gives the value a=b.
    for (const auto& arg : args) {
        const auto equals = arg.find('=');
        if (equals == std::string::npos)
            return Fail("expected KEY=VALUE, got '" + arg + "'");
        const std::string key = arg.substr(0, equals);
        const std::string value = arg.substr(equals + 1);
        if (HoldsSeparator(value))
            return Fail(key + " holds the byte 0x01, which ends a field on the wire");
        // Domain may repeat; every other key may appear only once.
        if (key != "Domain" && std::find(seen.begin(), seen.end(), key) != seen.end())
            return Fail(key + " given twice");
        seen.push_back(key);
        if (key == "UserName") {
            if (value.empty())
                return Fail("UserName is empty");
            request.userName = value;
        } else if (key == "Password") {
            request.password = value;
        } else if (key == "K") {
            request.clientKey = value;
        } else if (key == "MapAddr") {
            in_addr address{};
            // The text is stored exactly as given; the parsed address is used only to validate it.
            if (inet_pton(AF_INET, value.c_str(), &address) != 1)
                return Fail("MapAddr is not a dotted IPv4 address: '" + value + "'");
            request.mapAddr = value;
        } else if (key == "Domain") {
            if (value.empty() || value.find(';') != std::string::npos)
                return Fail("Domain must be a name without ';': '" + value + "'");
            // Each Domain is sent with an empty second field.
            request.domains.push_back({value, ""});
        } else if (key == "MapPort") {
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), request.mapPort);
            // The whole value must parse: "80x" fails the end check, and anything outside 0-65535
            // fails either the parse or the range check.
            if (ec != std::errc() || end != value.data() + value.size() || request.mapPort < 0 ||
                request.mapPort > 65535)
                return Fail("MapPort is not a port number 0-65535: '" + value + "'");
        } else {
            return Fail("unknown key '" + key +
                        "' (UserName, Password, K, MapPort, MapAddr, Domain)");
        }
    }
    for (const char* required : {"UserName", "Password"})
        if (std::find(seen.begin(), seen.end(), required) == seen.end())
            return Fail(std::string("login needs ") + required + "=");
    std::string buffer(DdnsCodec::kLoginBufferSize, '\0');
    // The builder may return a length past the buffer. Such a request is refused with both sizes
    // named, because the client would not send it.
    const size_t length = DdnsCodec().BuildLoginRequest(request, buffer);
    if (length > buffer.size())
        return Fail("the login request would be " + std::to_string(length) +
                    " bytes; the client sends at most " + std::to_string(buffer.size()));
    m_out << BytesToHex(std::string_view(buffer.data(), length)) << "\n";
    return 0;
}

int WireTool::SessionKeyDatagram(const std::string& command, const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return Fail(command + " takes one session KEY");
    if (args[0].empty() || HoldsSeparator(args[0]))
        return Fail(command + " needs a session KEY without the byte 0x01");
    const bool heartbeat = command == "heartbeat";
    // Each kind of datagram has its own buffer size in DdnsCodec, so only the key's length decides
    // whether it fits.
    std::string buffer(heartbeat ? DdnsCodec::kHeartbeatBufferSize : DdnsCodec::kOfflineBufferSize,
                       '\0');
    const DdnsCodec codec;
    const size_t length = heartbeat ? codec.BuildHeartbeat(args[0], buffer)
                                    : codec.BuildOfflineRequest(args[0], buffer);
    // As in Login, a length past the buffer means the client would skip this datagram. The message
    // gives the key's length so it can be shortened.
    if (length > buffer.size())
        return Fail("a session key of " + std::to_string(args[0].size()) + " bytes makes a " +
                    std::to_string(length) + "-byte " + command + "; the client sends at most " +
                    std::to_string(buffer.size()) + " and skips it");
    m_out << BytesToHex(std::string_view(buffer.data(), length)) << "\n";
    return 0;
}
