/*
 * Turns the client's requests into datagrams and the server's datagrams into messages. Every
 * datagram is a list of key=value pairs split by the byte 0x01. A login request carries its fields
 * in an inner list of the same form, sealed into the outer list's Data value; the login reply
 * comes back the same way. Outgoing text passes through Utf8ToGbk, and incoming domain text and
 * messages pass through WireTextToUtf8. ParseServerMessage reads the command number and hands the
 * list to the matching reader.
 */
#include "ddns/DdnsCodec.h"

#include "config/KeyValueMap.h"
#include "ddns/DataSeal.h"
#include "platform/WireText.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::string_view kSeparator = "\x01";
constexpr std::string_view kPairSeparator = "=";

// The C library's decimal conversion (blanks, sign, digits), held to int's range.
int CNumber(const std::string& text)
{
    const long value = std::strtol(text.c_str(), nullptr, 10);
    // Values beyond int are clamped, not wrapped: "99999999999" reads as INT_MAX where long is
    // 64-bit, and text with no leading number reads as 0.
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// A missing key and an empty value both give an empty string.
std::string Value(const KeyValueMap& list, std::string_view key)
{
    const std::string* value = list.Find(key);
    return value ? *value : std::string();
}

bool IsYes(const KeyValueMap& list, std::string_view key)
{
    return Value(list, key) == "Y";
}

std::string DomainKey(int index)
{
    return "Domain" + std::to_string(index);
}

// Splits the value at semicolons into name;level;alsoOn;expiry;resolvesHere. Missing trailing
// pieces keep their defaults and extra pieces are ignored, so "a.example;2" gives level 2 and
// resolvesHere false.
DomainInfo ReadDomain(const std::string& value)
{
    DomainInfo domain;
    std::string_view rest = value;
    for (int part = 0;; ++part) {
        const size_t semicolon = rest.find(';');
        const std::string piece(rest.substr(0, semicolon));
        switch (part) {
        case 0:
            domain.name = WireTextToUtf8(piece);
            break;
        case 1:
            domain.level = CNumber(piece);
            break;
        case 2:
            domain.alsoOn = WireTextToUtf8(piece);
            break;
        case 3:
            domain.expiry = WireTextToUtf8(piece);
            break;
        case 4:
            // Only the exact text "1" counts as true.
            domain.resolvesHere = piece == "1";
            break;
        default:
            break;
        }
        if (semicolon == std::string_view::npos)
            break;
        rest.remove_prefix(semicolon + 1);
    }
    return domain;
}

// The length is returned even when nothing was copied, so the caller finds a too-small buffer by
// comparing the length with the buffer's size.
size_t CopyIfFits(std::string_view datagram, std::span<char> buffer)
{
    if (datagram.size() <= buffer.size())
        std::memcpy(buffer.data(), datagram.data(), datagram.size());
    return datagram.size();
}

} // namespace

KeyValueMap DdnsCodec::ParseList(std::string_view datagram)
{
    KeyValueMap list;
    list.Parse(datagram, kSeparator, kPairSeparator);
    return list;
}

int DdnsCodec::CommandOf(const KeyValueMap& list)
{
    long value = 0;
    // Reading stops at the first non-digit, so "2x" reads 2, while "-1" and "" read 0; clamping at
    // INT_MAX keeps a long run of digits from overflowing.
    for (char c : Value(list, "C")) {
        if (c < '0' || c > '9')
            break;
        value = std::min<long>(value * 10 + (c - '0'), INT_MAX);
    }
    return static_cast<int>(value);
}

KeyValueMap DdnsCodec::LoginRequestInner(const LoginRequest& request)
{
    KeyValueMap inner;
    inner["UserName"] = Utf8ToGbk(request.userName);
    inner["Password"] = Utf8ToGbk(request.password);
    inner["OS"] = Utf8ToGbk(request.os);
    inner["BuildNO"] = Utf8ToGbk(request.buildNo);
    inner["MapPort"] = std::to_string(request.mapPort);
    inner["MapAddr"] = Utf8ToGbk(request.mapAddr);
    // An empty client key adds no pair at all, rather than an empty K.
    if (!request.clientKey.empty())
        inner["K"] = request.clientKey;
    for (size_t i = 0; i < request.domains.size(); ++i) {
        const auto& domain = request.domains[i];
        // Domains are numbered from 0 in vector order, the same numbering ReadLoginReply reads
        // back, and each value joins the name and its other text with a semicolon.
        inner[DomainKey(static_cast<int>(i))] =
            Utf8ToGbk(domain.name) + ";" + Utf8ToGbk(domain.other);
    }
    return inner;
}

size_t DdnsCodec::BuildLoginRequest(const LoginRequest& request, std::span<char> buffer) const
{
    KeyValueMap outer;
    outer["C"] = std::to_string(CMD_LOGIN);
    // The inner list is serialised and sealed, then sent as the Data value beside the command
    // number.
    outer["Data"] = EncryptData(LoginRequestInner(request).Serialize(kSeparator, kPairSeparator));
    return CopyIfFits(outer.Serialize(kSeparator, kPairSeparator), buffer);
}

size_t DdnsCodec::BuildOfflineRequest(std::string_view sessionKey, std::span<char> buffer) const
{
    KeyValueMap outer;
    outer["C"] = std::to_string(CMD_OFFLINE);
    outer["K"] = std::string(sessionKey);
    return CopyIfFits(outer.Serialize(kSeparator, kPairSeparator), buffer);
}

size_t DdnsCodec::BuildHeartbeat(std::string_view sessionKey, std::span<char> buffer) const
{
    // A heartbeat is the bare session key, with no list around it.
    return CopyIfFits(sessionKey, buffer);
}

LoginReply DdnsCodec::ReadLoginReply(const KeyValueMap& outer)
{
    // A missing or unreadable Data value opens to an empty list, which reads as a refusal with
    // error code 0.
    const KeyValueMap inner = ParseList(DecryptData(Value(outer, "Data")));
    LoginReply reply;
    reply.accepted = IsYes(inner, "OK");
    if (reply.accepted) {
        reply.egress = Value(inner, "ExitQEL");
        reply.key = Value(inner, "K");
        reply.hasTop = IsYes(inner, "HasTop");
        reply.reportSpan = CNumber(Value(inner, "ReportIPSpan"));
        reply.server1 = Value(inner, "UpdateSvr1");
        reply.server2 = Value(inner, "UpdateSvr2");
        reply.version = Value(inner, "Version");
        reply.downloadUrl = Value(inner, "DownLoadURL");
        reply.reloginHours = CNumber(Value(inner, "ReLoginTimer"));
        reply.forceUpdate = IsYes(inner, "ForceUpdate");
        // The list ends at the first missing index.
        for (int i = 0;; ++i) {
            // With Domain0, Domain1 and Domain3 present, only the first two are read.
            const std::string* value = inner.Find(DomainKey(i));
            if (!value)
                break;
            reply.domains.push_back(ReadDomain(*value));
        }
    } else {
        reply.errorCode = CNumber(Value(inner, "ErrorCode"));
        reply.msg = WireTextToUtf8(Value(inner, "MSG"));
        // Only error code 7 has its server pair read; other refusals leave server1 and server2
        // empty.
        if (reply.errorCode == 7) {
            reply.server1 = Value(inner, "UpdateSvr1");
            reply.server2 = Value(inner, "UpdateSvr2");
        }
    }
    return reply;
}

std::unique_ptr<ServerMessage> DdnsCodec::ParseServerMessage(const char* data, size_t length) const
{
    const KeyValueMap outer = ParseList(std::string_view(data, length));
    // A datagram that parses to no pairs, such as an empty one, yields no message.
    if (outer.Empty())
        return nullptr;
    switch (const int command = CommandOf(outer)) {
    case CMD_LOGIN_REPLY:
        return std::make_unique<LoginReply>(ReadLoginReply(outer));
    case CMD_RELOGIN:
    case CMD_HEARTBEAT_ACK:
        // Relogin and heartbeat answers carry nothing beyond the command, so one bare
        // ServerMessage holding the number serves both.
        return std::make_unique<ServerMessage>(command);
    default:
        return nullptr;
    }
}
