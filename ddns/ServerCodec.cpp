/*
 * Builds the server's side of the protocol and reads what clients send. Replies put the inner
 * key-value list, encrypted by EncryptData, as the Data value of an outer list whose C names the
 * login reply; heartbeat acks and relogin requests are fixed outer lists. Reading finds outer
 * values in place with OuterValue, and opens Data only for a login command whose Data holds only
 * seal characters.
 */
#include "ddns/ServerCodec.h"

#include "ddns/DataSeal.h"
#include "ddns/DdnsCodec.h"
#include "platform/WireText.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

constexpr std::string_view kSeparator = "\x01";
constexpr std::string_view kPairSeparator = "=";

std::string Sealed(KeyValueMap& inner)
{
    KeyValueMap outer;
    outer["C"] = std::to_string(CMD_LOGIN_REPLY);
    outer["Data"] = EncryptData(inner.Serialize(kSeparator, kPairSeparator));
    return outer.Serialize(kSeparator, kPairSeparator);
}

std::string Value(const KeyValueMap& list, std::string_view key)
{
    const std::string* value = list.Find(key);
    return value ? *value : std::string();
}

// Non-numeric text gives 0; values beyond int are clamped, e.g. 99999999999 gives INT_MAX.
int CNumber(const std::string& text)
{
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// An empty text passes here, so callers check emptiness themselves.
bool IsSealText(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '*' || c == '_';
    });
}

} // namespace

std::string ServerCodec::BuildAccepted(const LoginReply& r)
{
    KeyValueMap inner;
    inner["OK"] = "Y";
    inner["K"] = r.key;
    inner["ExitQEL"] = r.egress;
    inner["HasTop"] = r.hasTop ? "Y" : "N";
    inner["ReportIPSpan"] = std::to_string(r.reportSpan);
    inner["ReLoginTimer"] = std::to_string(r.reloginHours);
    // The server keys are written only when at least one is set, and then both, even if one is
    // empty.
    if (!r.server1.empty() || !r.server2.empty()) {
        inner["UpdateSvr1"] = r.server1;
        inner["UpdateSvr2"] = r.server2;
    }
    inner["Version"] = r.version;
    inner["DownLoadURL"] = r.downloadUrl;
    inner["ForceUpdate"] = r.forceUpdate ? "Y" : "N";
    for (size_t i = 0; i < r.domains.size(); ++i) {
        const DomainInfo& d = r.domains[i];
        // Fields go in the order name;level;alsoOn;expiry;flag, with indices from 0 and no gaps,
        // as readers stop at the first missing index.
        inner["Domain" + std::to_string(i)] =
            Utf8ToGbk(d.name) + ";" + std::to_string(d.level) + ";" + Utf8ToGbk(d.alsoOn) + ";" +
            Utf8ToGbk(d.expiry) + ";" + (d.resolvesHere ? "1" : "0");
    }
    return Sealed(inner);
}

std::string ServerCodec::BuildRefusal(int errorCode, std::string_view message)
{
    KeyValueMap inner;
    inner["OK"] = "N";
    inner["ErrorCode"] = std::to_string(errorCode);
    inner["MSG"] = Utf8ToGbk(message);
    return Sealed(inner);
}

std::string ServerCodec::BuildRedirect(std::string_view server1, std::string_view server2)
{
    KeyValueMap inner;
    inner["OK"] = "N";
    inner["ErrorCode"] = "7";
    inner["MSG"] = "";
    if (!server1.empty())
        inner["UpdateSvr1"] = std::string(server1);
    if (!server2.empty())
        inner["UpdateSvr2"] = std::string(server2);
    return Sealed(inner);
}

std::string_view ServerCodec::HeartbeatAck()
{
    // The literal is split because a hex escape takes every hex digit after it, so a following C
    // would be read into the escape.
    return "\x01"
           "C=6\x01";
}

std::string_view ServerCodec::ReloginRequest()
{
    return "\x01"
           "C=4\x01";
}

std::optional<std::string_view> ServerCodec::OuterValue(std::string_view datagram,
                                                        std::string_view key)
{
    // The same three searches as KeyValueMap::Parse, over the bytes in place.
    std::optional<std::string_view> found;
    // Each pair runs from a separator to the next '=' and then to the next separator, which also
    // opens the following pair; a pair lacking either ends the scan.
    size_t start = datagram.find('\x01');
    while (start != std::string_view::npos) {
        const size_t equals = datagram.find('=', start + 1);
        if (equals == std::string_view::npos)
            break;
        const size_t end = datagram.find('\x01', equals + 1);
        if (end == std::string_view::npos)
            break;
        // A key that appears twice yields its last value.
        if (datagram.substr(start + 1, equals - start - 1) == key)
            found = datagram.substr(equals + 1, end - equals - 1);
        start = end;
    }
    return found;
}

int ServerCodec::CommandOf(std::string_view datagram)
{
    const auto text = OuterValue(datagram, "C");
    if (!text)
        return 0;
    long value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9')
            break;
        // Only leading digits count, capped at INT_MAX: "12x" gives 12, and "x" or an empty value
        // give 0.
        value = std::min<long>(value * 10 + (c - '0'), INT_MAX);
    }
    return static_cast<int>(value);
}

KeyValueMap ServerCodec::OpenLoginData(std::string_view datagram)
{
    if (CommandOf(datagram) != CMD_LOGIN)
        return {};
    const auto data = OuterValue(datagram, "Data");
    // Only a text a sealer could have made is opened.
    if (!data || data->empty() || !IsSealText(*data))
        return {};
    return DdnsCodec::ParseList(DecryptData(*data));
}

std::optional<LoginRequest> ServerCodec::ReadLoginRequest(std::string_view datagram)
{
    const KeyValueMap inner = OpenLoginData(datagram);
    const std::string* user = inner.Find("UserName");
    // A missing or empty UserName refuses the request, including when OpenLoginData returned an
    // empty list.
    if (!user || user->empty())
        return std::nullopt;
    LoginRequest request;
    request.userName = WireTextToUtf8(*user);
    request.password = WireTextToUtf8(Value(inner, "Password"));
    request.os = WireTextToUtf8(Value(inner, "OS"));
    request.buildNo = WireTextToUtf8(Value(inner, "BuildNO"));
    // The key is taken as raw bytes, without text conversion.
    request.clientKey = Value(inner, "K");
    request.mapPort = CNumber(Value(inner, "MapPort"));
    request.mapAddr = WireTextToUtf8(Value(inner, "MapAddr"));
    // Like the reply's list, the domains end at the first missing index.
    for (int i = 0;; ++i) {
        const std::string* value = inner.Find("Domain" + std::to_string(i));
        if (!value)
            break;
        // The value splits at its first ';': "a;b;c" gives name "a" and other "b;c"; with no ';'
        // other is empty.
        const size_t semicolon = value->find(';');
        request.domains.push_back(
            {WireTextToUtf8(value->substr(0, semicolon)),
             semicolon == std::string::npos ? "" : WireTextToUtf8(value->substr(semicolon + 1))});
    }
    return request;
}

std::string_view ServerCodec::ReadOfflineKey(std::string_view datagram)
{
    if (CommandOf(datagram) != CMD_OFFLINE)
        return {};
    const auto key = OuterValue(datagram, "K");
    // An absent or too-long key both give an empty view.
    return key && key->size() <= kMaxKeyLength ? *key : std::string_view();
}

std::string_view ServerCodec::ReadHeartbeat(std::string_view datagram)
{
    // The whole datagram is returned as the heartbeat's text when it fits the key length.
    return datagram.size() <= kMaxKeyLength ? datagram : std::string_view();
}

bool ServerCodec::IsKeyText(std::string_view key)
{
    // Unlike IsSealText, this refuses empty text, '*' and '_'.
    return !key.empty() && key.size() <= kMaxKeyLength &&
           std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}
