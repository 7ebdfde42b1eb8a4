#include "qelwire/WireTool.h"

#include "config/KeyValueMap.h"
#include "ddns/DataSeal.h"
#include "ddns/DdnsCodec.h"
#include "platform/Hex.h"
#include "platform/WireText.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kUsage =
    "usage: qelwire seal [--hex] TEXT | open [--hex] SEALED | decode HEX | "
    "login KEY=VALUE... | heartbeat KEY | offline KEY";

// Wire text shown as UTF-8, whichever of UTF-8 and GBK it came in.
Json Fields(const KeyValueMap& list)
{
    Json fields = Json::object();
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
    m_err << "qelwire: " << message << "\n";
    return 2;
}

int WireTool::Run(const std::vector<std::string>& args)
{
    if (args.empty())
        return Fail(kUsage);
    const std::string& command = args[0];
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
    const bool hex = !args.empty() && args[0] == "--hex";
    if (args.size() != (hex ? 2u : 1u))
        return Fail("seal takes one TEXT (or --hex HEX)");
    const auto plain = hex ? HexToBytes(args[1]) : std::optional<std::string>(args[0]);
    if (!plain)
        return Fail("not an even number of hex digits: " + args[1]);
    m_out << EncryptData(*plain) << "\n";
    return 0;
}

int WireTool::Open(const std::vector<std::string>& args)
{
    const bool hex = !args.empty() && args[0] == "--hex";
    if (args.size() != (hex ? 2u : 1u))
        return Fail("open takes one SEALED text");
    const std::string plain = DecryptData(args.back());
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
        return Fail("not an even number of hex digits: " + args[0]);

    const KeyValueMap outer = DdnsCodec::ParseList(*datagram);
    const int command = outer.Empty() ? 0 : DdnsCodec::CommandOf(outer);
    Json result;
    switch (command) {
    case CMD_LOGIN: {
        const std::string* data = outer.Find("Data");
        result = {{"C", command},
                  {"fields", Fields(DdnsCodec::ParseList(DecryptData(data ? *data : "")))}};
        break;
    }
    case CMD_LOGIN_REPLY:
        result = {{"C", command}, {"reply", ReplyJson(DdnsCodec::ReadLoginReply(outer))}};
        break;
    case CMD_RELOGIN:
    case CMD_OFFLINE:
    case CMD_HEARTBEAT_ACK:
        result = {{"C", command}, {"fields", Fields(outer)}};
        break;
    default:
        result = {{"ignored", true}};
    }
    m_out << result.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    return 0;
}

int WireTool::Login(const std::vector<std::string>& args)
{
    LoginRequest request;
    for (const auto& arg : args) {
        const auto equals = arg.find('=');
        if (equals == std::string::npos)
            return Fail("expected KEY=VALUE, got '" + arg + "'");
        const std::string key = arg.substr(0, equals);
        const std::string value = arg.substr(equals + 1);
        if (key == "UserName") {
            request.userName = value;
        } else if (key == "Password") {
            request.password = value;
        } else if (key == "K") {
            request.clientKey = value;
        } else if (key == "MapAddr") {
            request.mapAddr = value;
        } else if (key == "Domain") {
            request.domains.push_back({value, ""});
        } else if (key == "MapPort") {
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), request.mapPort);
            if (ec != std::errc() || end != value.data() + value.size())
                return Fail("MapPort is not a number: '" + value + "'");
        } else {
            return Fail("unknown key '" + key +
                        "' (UserName, Password, K, MapPort, MapAddr, Domain)");
        }
    }
    std::string buffer(DdnsCodec::kLoginBufferSize, '\0');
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
    const bool heartbeat = command == "heartbeat";
    std::string buffer(heartbeat ? DdnsCodec::kHeartbeatBufferSize : DdnsCodec::kOfflineBufferSize,
                       '\0');
    const DdnsCodec codec;
    const size_t length = heartbeat ? codec.BuildHeartbeat(args[0], buffer)
                                    : codec.BuildOfflineRequest(args[0], buffer);
    if (length > buffer.size())
        return Fail("a session key of " + std::to_string(args[0].size()) + " bytes makes a " +
                    std::to_string(length) + "-byte " + command + "; the client sends at most " +
                    std::to_string(buffer.size()) + " and skips it");
    m_out << BytesToHex(std::string_view(buffer.data(), length)) << "\n";
    return 0;
}
