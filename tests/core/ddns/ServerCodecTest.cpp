/*
 * Checks the test server's codec against the client's DdnsCodec in both directions. Datagrams the
 * server builds are parsed by the client parser and compared with the values they were built from,
 * and requests the client builds are read back by the server's readers. The shared vectors pin the
 * exact bytes of the redirects and of the inner login data. Malformed datagrams must be refused as
 * a whole, and OuterValue must pick the same value as the list parser on the same input.
 */
#include "ddns/ServerCodec.h"
#include "ddns/DataSeal.h"
#include "ddns/DdnsCodec.h"
#include "platform/WireText.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Parses with the client codec and expects a LoginReply; any other result records a failure and
// yields a default LoginReply, so the caller's field checks still run without dereferencing null.
LoginReply Parse(std::string_view datagram)
{
    auto message = DdnsCodec().ParseServerMessage(datagram.data(), datagram.size());
    auto* reply = dynamic_cast<LoginReply*>(message.get());
    EXPECT_NE(reply, nullptr);
    return reply ? *reply : LoginReply{};
}

std::string Request(const LoginRequest& request)
{
    // BuildLoginRequest writes into the zeroed buffer and returns the length written, which the
    // resize keeps.
    std::string buffer(DdnsCodec::kLoginBufferSize, '\0');
    buffer.resize(DdnsCodec().BuildLoginRequest(request, buffer));
    return buffer;
}

// The redirects the builder can make are reproduced byte for byte.
TEST(ServerCodec, RedirectVectors)
{
    // Counting the matches keeps the filter from passing with nothing checked: exactly two vectors
    // are redirects (error code 7 with an inner part).
    int reproduced = 0;
    for (const auto& vector : test::Vectors()["login_reply"]) {
        if (vector["inner"].is_null() || vector["expect"]["error_code"] != 7)
            continue;
        SCOPED_TRACE(vector["what"].get<std::string>());
        const auto& e = vector["expect"];
        const std::string datagram =
            ServerCodec::BuildRedirect(test::Bytes(e["server1"]), test::Bytes(e["server2"]));
        EXPECT_EQ(test::ToHex(datagram), vector["datagram"]["hex"]);
        ++reproduced;
    }
    EXPECT_EQ(reproduced, 2);
}

TEST(ServerCodec, AcceptedReplyReadsBackAsBuilt)
{
    struct Case
    {
        const char* what;
        LoginReply reply;
    };
    // Every optional field is set, with one non-ASCII domain name and differing domain flags.
    // `bare` leaves reloginHours, the servers, the update offer and the domains at their defaults,
    // which must read back unchanged.
    LoginReply full;
    full.accepted = true;
    full.key = "a1B2c3D4e5F6g7H8";
    full.egress = "203.0.113.45";
    full.reportSpan = 60000;
    full.reloginHours = 24;
    full.server1 = "ddns1.example.net";
    full.server2 = "ddns2.example.net";
    full.version = "3.01";
    full.downloadUrl = "http://downloads.example.net/setup.exe";
    full.forceUpdate = true;
    full.domains = {{"alpha.example.net", 2, "", "2013-05-01", true},
                    {"测试.example.org", 1, "box-2", "2030-06-30", false}};
    LoginReply bare;
    bare.accepted = true;
    bare.key = "Zx9Yw8Vu7Ts6";
    bare.egress = "127.0.0.1";
    bare.reportSpan = 300;
    const Case cases[] = {{"servers, offer and domains", full}, {"nothing optional", bare}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LoginReply read = Parse(ServerCodec::BuildAccepted(c.reply));
        EXPECT_TRUE(read.accepted);
        EXPECT_EQ(read.key, c.reply.key);
        EXPECT_EQ(read.egress, c.reply.egress);
        EXPECT_EQ(read.reportSpan, c.reply.reportSpan);
        EXPECT_EQ(read.reloginHours, c.reply.reloginHours);
        EXPECT_EQ(read.server1, c.reply.server1);
        EXPECT_EQ(read.server2, c.reply.server2);
        EXPECT_EQ(read.version, c.reply.version);
        EXPECT_EQ(read.downloadUrl, c.reply.downloadUrl);
        EXPECT_EQ(read.forceUpdate, c.reply.forceUpdate);
        EXPECT_EQ(read.domains, c.reply.domains);
    }
}

TEST(ServerCodec, RefusalCarriesCodeAndText)
{
    const struct
    {
        int code;
        std::string message;
    } cases[] = {{3, "用户名或密码错误"}, {12, "账号已过期，请续费"}, {9, ""}};
    for (const auto& c : cases) {
        const std::string datagram = ServerCodec::BuildRefusal(c.code, c.message);
        // Opens the datagram by hand (outer Data value, decrypted, then split into a list) to see
        // the wire form. The MSG field holds the GBK form of the UTF-8 text, while Parse hands
        // back the UTF-8 text.
        const KeyValueMap inner =
            DdnsCodec::ParseList(DecryptData(*ServerCodec::OuterValue(datagram, "Data")));
        EXPECT_EQ(*inner.Find("MSG"), Utf8ToGbk(c.message));
        const LoginReply read = Parse(datagram);
        EXPECT_FALSE(read.accepted);
        EXPECT_EQ(read.errorCode, c.code);
        EXPECT_EQ(read.msg, c.message);
    }
}

TEST(ServerCodec, BareCommands)
{
    // A heartbeat acknowledgement and a relogin request, each a bare command, parse to their own
    // types.
    EXPECT_EQ(DdnsCodec()
                  .ParseServerMessage(ServerCodec::HeartbeatAck().data(),
                                      ServerCodec::HeartbeatAck().size())
                  ->type,
              CMD_HEARTBEAT_ACK);
    EXPECT_EQ(DdnsCodec()
                  .ParseServerMessage(ServerCodec::ReloginRequest().data(),
                                      ServerCodec::ReloginRequest().size())
                  ->type,
              CMD_RELOGIN);
}

TEST(ServerCodec, ReadsTheClientsLoginRequestVectors)
{
    for (const auto& vector : test::Vectors()["login_request"]) {
        SCOPED_TRACE(vector["what"].get<std::string>());
        const std::string datagram = test::Bytes(vector["datagram"]);
        const KeyValueMap inner = ServerCodec::OpenLoginData(datagram);
        // Re-serialising the opened map with the same separators must give exactly the vector's
        // inner bytes.
        EXPECT_EQ(test::ToHex(KeyValueMap(inner).Serialize("\x01", "=")), vector["inner"]["hex"]);
    }
}

TEST(ServerCodec, ReadsWhatTheClientBuilds)
{
    LoginRequest request;
    // A non-ASCII user name and a password holding '=' check that the reader survives the text
    // encoding and the key/value separator inside a value.
    request.userName = "张三";
    request.password = "s3cret=x";
    request.clientKey = "a1B2c3D4";
    request.domains = {{"a.example.net", ""}, {"b.example.net", ""}};
    request.mapPort = 8080;
    request.mapAddr = "198.51.100.2";
    const auto read = ServerCodec::ReadLoginRequest(Request(request));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->userName, request.userName);
    EXPECT_EQ(read->password, request.password);
    EXPECT_EQ(read->clientKey, request.clientKey);
    ASSERT_EQ(read->domains.size(), 2u);
    EXPECT_EQ(read->domains[1].name, "b.example.net");
    EXPECT_EQ(read->mapPort, 8080);
    EXPECT_EQ(read->mapAddr, request.mapAddr);

    char offline[DdnsCodec::kOfflineBufferSize];
    // BuildOfflineRequest returns the length it wrote into the fixed buffer; the reader must find
    // the key in those bytes.
    const size_t n = DdnsCodec().BuildOfflineRequest("a1B2c3D4", offline);
    EXPECT_EQ(ServerCodec::ReadOfflineKey({offline, n}), "a1B2c3D4");
}

TEST(ServerCodec, RefusesWhatNoClientSends)
{
    // The framing and the decryption succeed here, but the sealed list names no account, so only
    // the account check can refuse it.
    const std::string sealedEmpty = EncryptData("\x01OS=WinNT\x01");
    const struct
    {
        const char* what;
        std::string datagram;
    } cases[] = {
        {"empty", ""},
        {"no framing", "C=1"},
        {"other command", "\x01"
                          "C=5\x01"
                          "Data=abc\x01"},
        {"no Data", "\x01"
                    "C=1\x01"},
        {"Data outside the alphabet", "\x01"
                                      "C=1\x01"
                                      "Data=ab!cd\x01"},
        {"no account", "\x01"
                       "C=1\x01"
                       "Data=" +
                           sealedEmpty + "\x01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(ServerCodec::ReadLoginRequest(c.datagram));
    }
    // A K field under command 1 is no offline notice (the logout test sends command 5), so no key
    // is read.
    EXPECT_EQ(ServerCodec::ReadOfflineKey("\x01"
                                          "C=1\x01"
                                          "K=abc\x01"),
              "");
    // A heartbeat of 33 characters is refused and a short one is returned as sent.
    EXPECT_EQ(ServerCodec::ReadHeartbeat(std::string(33, 'a')), "");
    EXPECT_EQ(ServerCodec::ReadHeartbeat("abc"), "abc");
    // Key text is refused when empty or when it holds the field separator.
    EXPECT_FALSE(ServerCodec::IsKeyText("ab\x01"));
    EXPECT_FALSE(ServerCodec::IsKeyText(""));
    EXPECT_TRUE(ServerCodec::IsKeyText("a1B2"));
}

TEST(ServerCodec, OuterValueReadsAsTheListParser)
{
    // Covers a repeated key, text without the leading separator, a segment with no '=', and a
    // value that itself holds '='.
    const std::string inputs[] = {"\x01"
                                  "C=1\x01"
                                  "C=5\x01",
                                  "C=6\x01",
                                  "\x01junk\x01"
                                  "C=2\x01",
                                  "\x01"
                                  "K=a=b\x01"};
    for (const auto& input : inputs) {
        const KeyValueMap list = DdnsCodec::ParseList(input);
        // The last key holds the separator, so a reader that sliced across fields would find it
        // where the list parser does not.
        for (const char* key : {"C", "K",
                                "junk\x01"
                                "C"}) {
            const std::string* expected = list.Find(key);
            const auto value = ServerCodec::OuterValue(input, key);
            // Presence must agree before the values are compared, so the dereference only runs
            // when both found the key.
            ASSERT_EQ(expected != nullptr, value.has_value()) << test::ToHex(input) << key;
            if (expected) {
                EXPECT_EQ(*expected, *value);
            }
        }
    }
}

} // namespace
