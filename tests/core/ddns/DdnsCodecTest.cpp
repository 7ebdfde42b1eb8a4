/*
 * Checks DdnsCodec against shared vectors and edge cases: the login request built from a
 * LoginRequest and taken back apart, replies parsed into LoginReply, offline and heartbeat
 * datagrams built from a session key, how server messages are classed, leading-digit command
 * parsing with clamping, GBK on the wire against UTF-8 in memory, and builders that write nothing
 * when a datagram does not fit. An outer key-value list carries the command under C and the sealed
 * inner list under Data; the helpers here build and take apart that two-level shape with
 * KeyValueMap and the DataSeal calls.
 */
#include "ddns/DdnsCodec.h"
#include "config/KeyValueMap.h"
#include "ddns/DataSeal.h"
#include "tests/support/TestSupport.h"

#include <climits>
#include <gtest/gtest.h>

namespace {

// The wire bytes of a vector's text; a text marked "gbk" stands for its GBK bytes.
std::string Text(const nlohmann::json& value)
{
    // With an encoding given, the readable text is used, because request and reply fields hold
    // UTF-8 and the codec does the GBK conversion; otherwise the vector's bytes are used as they
    // are.
    if (value.contains("encoding"))
        return value.at("text");
    return test::Bytes(value);
}

LoginRequest RequestOf(const nlohmann::json& r)
{
    LoginRequest request;
    request.userName = Text(r["user_name"]);
    request.password = Text(r["password"]);
    request.os = Text(r["os"]);
    request.buildNo = Text(r["build"]);
    request.clientKey = Text(r["client_key"]);
    for (const auto& domain : r["domains"])
        request.domains.push_back({Text(domain), ""});
    request.mapPort = r["map_port"];
    request.mapAddr = Text(r["map_addr"]);
    return request;
}

std::string Build(const LoginRequest& request)
{
    std::string buffer(DdnsCodec::kLoginBufferSize, '\0');
    // The buffer is cut to the length that the builder returns.
    buffer.resize(DdnsCodec().BuildLoginRequest(request, buffer));
    return buffer;
}

std::unique_ptr<ServerMessage> Parse(std::string_view datagram)
{
    // A null result means the codec did not accept the datagram, which ServerMessageKinds expects
    // for some vectors.
    return DdnsCodec().ParseServerMessage(datagram.data(), datagram.size());
}

LoginReply ParseReply(std::string_view datagram)
{
    auto message = Parse(datagram);
    EXPECT_TRUE(message && message->type == CMD_LOGIN_REPLY);
    auto* reply = dynamic_cast<LoginReply*>(message.get());
    // On a wrong type the EXPECT above has already failed; an empty LoginReply lets the field
    // checks run on.
    return reply ? *reply : LoginReply{};
}

std::string SealedReply(std::string_view inner)
{
    KeyValueMap outer;
    // The reply shape: C=2 and the sealed inner list under Data, with \x01 between entries and =
    // between key and value.
    outer["C"] = "2";
    outer["Data"] = EncryptData(inner);
    return outer.Serialize("\x01", "=");
}

TEST(DdnsCodec, LoginRequestVectorsBothWays)
{
    for (const auto& vector : test::Vectors()["login_request"]) {
        SCOPED_TRACE(vector["what"].get<std::string>());
        const std::string datagram = Build(RequestOf(vector["request"]));
        EXPECT_EQ(test::ToHex(datagram), vector["datagram"]["hex"]);

        const KeyValueMap outer = DdnsCodec::ParseList(datagram);
        EXPECT_EQ(DdnsCodec::CommandOf(outer), CMD_LOGIN);
        EXPECT_EQ(*outer.Find("Data"), vector["sealed"]);
        KeyValueMap inner = DdnsCodec::ParseList(DecryptData(*outer.Find("Data")));
        // Serializing the parsed inner list again must give the same bytes, so parsing keeps the
        // key order, which is also checked directly below.
        EXPECT_EQ(test::ToHex(inner.Serialize("\x01", "=")), vector["inner"]["hex"]);
        std::vector<std::string> keys;
        for (const auto& [key, value] : inner.Entries())
            keys.push_back(key);
        EXPECT_EQ(keys, vector["inner_keys_in_order"].get<std::vector<std::string>>());
    }
}

TEST(DdnsCodec, LoginReplyVectorsBothWays)
{
    for (const auto& vector : test::Vectors()["login_reply"]) {
        SCOPED_TRACE(vector["what"].get<std::string>());
        const std::string datagram = test::Bytes(vector["datagram"]);
        // Only vectors with inner bytes are rebuilt and compared with their datagram; every vector
        // is parsed.
        if (!vector["inner"].is_null()) {
            EXPECT_EQ(test::ToHex(SealedReply(test::Bytes(vector["inner"]))),
                      vector["datagram"]["hex"]);
        }

        const LoginReply reply = ParseReply(datagram);
        const auto& e = vector["expect"];
        EXPECT_EQ(reply.accepted, e["accepted"]);
        EXPECT_EQ(reply.egress, Text(e["egress"]));
        EXPECT_EQ(reply.key, Text(e["session_key"]));
        EXPECT_EQ(reply.hasTop, e["has_top"]);
        EXPECT_EQ(reply.reportSpan, e["report_span_ms"]);
        EXPECT_EQ(reply.msg, e["message"]["text"]) << "held as UTF-8 whatever came";
        EXPECT_EQ(reply.server1, Text(e["server1"]));
        EXPECT_EQ(reply.server2, Text(e["server2"]));
        EXPECT_EQ(reply.version, Text(e["version"]));
        EXPECT_EQ(reply.downloadUrl, Text(e["download_url"]));
        EXPECT_EQ(reply.reloginHours, e["relogin_hours"]);
        EXPECT_EQ(reply.errorCode, e["error_code"]);
        EXPECT_EQ(reply.forceUpdate, e["force_update"]);
        std::vector<DomainInfo> domains;
        for (const auto& d : e["domains"])
            domains.push_back({Text(d["name"]), d["level"], Text(d["also_on"]), Text(d["expiry"]),
                               d["resolves_here"]});
        EXPECT_EQ(reply.domains, domains);
    }
}

TEST(DdnsCodec, OfflineAndHeartbeatVectors)
{
    const DdnsCodec codec;
    for (const auto& vector : test::Vectors()["offline_and_heartbeat"]) {
        const std::string key = test::Bytes(vector["session_key"]);
        char offline[DdnsCodec::kOfflineBufferSize];
        char heartbeat[DdnsCodec::kHeartbeatBufferSize];
        // Each builder writes into an array of its buffer size and returns the number of bytes
        // used.
        const size_t o = codec.BuildOfflineRequest(key, offline);
        const size_t h = codec.BuildHeartbeat(key, heartbeat);
        EXPECT_EQ(test::ToHex({offline, o}), vector["offline_notice"]["hex"]);
        EXPECT_EQ(test::ToHex({heartbeat, h}), vector["heartbeat"]["hex"]);
    }
}

TEST(DdnsCodec, ServerMessageKinds)
{
    for (const auto& vector : test::Vectors()["server_message_kind"]) {
        SCOPED_TRACE(vector["what"].get<std::string>());
        const auto message = Parse(test::Bytes(vector["datagram"]));
        if (vector["kind"].is_null()) {
            EXPECT_EQ(message, nullptr);
        } else {
            EXPECT_TRUE(message && message->type == vector["kind"].get<int>());
        }
    }
}

TEST(DdnsCodec, CommandReadsLeadingDigitsOnly)
{
    // CommandOf reads leading decimal digits only: text after them is ignored, a leading space,
    // plus or minus gives 0, and a value above int range becomes INT_MAX.
    const std::pair<const char*, int> cases[] = {
        {"\x01"
         "C=2x\x01",
         2},
        {"\x01"
         "C= 2\x01",
         0},
        {"\x01"
         "C=+2\x01",
         0},
        {"\x01"
         "C=99999999999999999999\x01",
         INT_MAX},
        {"\x01"
         "C=-4\x01",
         0},
    };
    for (const auto& [datagram, command] : cases)
        EXPECT_EQ(DdnsCodec::CommandOf(DdnsCodec::ParseList(datagram)), command) << datagram;
}

TEST(DdnsCodec, ReplyNumbersTooLargeAreClamped)
{
    // Numbers are clamped to int range in both directions, and so is the level after the ; inside
    // a Domain entry.
    const LoginReply reply = ParseReply(
        SealedReply("\x01OK=Y\x01ReportIPSpan=99999999999999\x01ReLoginTimer=-99999999999999\x01"
                    "Domain0=x;88888888888888\x01"));
    EXPECT_EQ(reply.reportSpan, INT_MAX);
    EXPECT_EQ(reply.reloginHours, INT_MIN);
    ASSERT_EQ(reply.domains.size(), 1u);
    EXPECT_EQ(reply.domains[0].level, INT_MAX);
}

TEST(DdnsCodec, ServerDomainTextInGbkIsHeldAsUtf8)
{
    const LoginReply reply =
        ParseReply(SealedReply("\x01"
                               "Domain0=" +
                               test::FromHex("b5c7c2bc") + ".example;1;;2030-01-01;1\x01OK=Y\x01"));
    ASSERT_EQ(reply.domains.size(), 1u);
    EXPECT_EQ(reply.domains[0].name, "登录.example");
}

TEST(DdnsCodec, UserTextIsSentAsGbk)
{
    LoginRequest request;
    request.userName = "用户";
    request.password = "密码=1";
    request.domains.push_back({"登录.example", ""});
    // The request is taken apart again through the outer list and the unsealed inner list to reach
    // the wire bytes.
    const KeyValueMap outer = DdnsCodec::ParseList(Build(request));
    const KeyValueMap inner = DdnsCodec::ParseList(DecryptData(*outer.Find("Data")));
    EXPECT_EQ(test::ToHex(*inner.Find("UserName")), "d3c3bba7");
    EXPECT_EQ(test::ToHex(*inner.Find("Password")), "c3dcc2eb3d31");
    // The = in the password stays inside the value, and the empty second field of the domain still
    // leaves its ; after the name.
    EXPECT_EQ(test::ToHex(*inner.Find("Domain0")), "b5c7c2bc2e6578616d706c653b");
}

TEST(DdnsCodec, DatagramsLongerThanTheirBufferWriteNothing)
{
    const DdnsCodec codec;
    struct Case
    {
        size_t keyLength;
        bool heartbeatFits;
        bool offlineFits;
    };
    // The return value is always the full datagram length, the key length for a heartbeat and 8
    // more for an offline notice. From the cases, keys up to 32 fit the heartbeat buffer and up to
    // 120 the offline buffer; past that the buffer is left untouched.
    for (const auto& c : {Case{32, true, true}, Case{33, false, true}, Case{120, false, true},
                          Case{121, false, false}, Case{5000, false, false}}) {
        SCOPED_TRACE(c.keyLength);
        const std::string key(c.keyLength, 'k');
        // Room for the whole datagram, so that a write past the builder's buffer shows.
        std::string heartbeat(8192, '#'), offline(8192, '#');
        const size_t h = codec.BuildHeartbeat(
            key, std::span<char>(heartbeat.data(), DdnsCodec::kHeartbeatBufferSize));
        const size_t o = codec.BuildOfflineRequest(
            key, std::span<char>(offline.data(), DdnsCodec::kOfflineBufferSize));
        EXPECT_EQ(h, c.keyLength);
        EXPECT_EQ(o, c.keyLength + 8);
        EXPECT_EQ(heartbeat.find_first_not_of('#') != std::string::npos, c.heartbeatFits);
        EXPECT_EQ(offline.find_first_not_of('#') != std::string::npos, c.offlineFits);
    }

    LoginRequest huge;
    huge.userName = std::string(70000, 'u');
    std::string buffer(DdnsCodec::kLoginBufferSize, '#');
    // The login builder follows the same rule: it returns a length above the buffer size and
    // writes no byte.
    EXPECT_GT(codec.BuildLoginRequest(huge, buffer), DdnsCodec::kLoginBufferSize);
    EXPECT_EQ(buffer.find_first_not_of('#'), std::string::npos);
}

} // namespace
