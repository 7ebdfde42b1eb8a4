#include "qelwire/WireTool.h"
#include "tests/support/TestSupport.h"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

namespace {

struct Result
{
    int code;
    std::string out;
    std::string err;
};

Result Wire(std::vector<std::string> args)
{
    std::ostringstream out, err;
    const int code = WireTool(out, err).Run(args);
    return {code, out.str(), err.str()};
}

nlohmann::json Decode(const std::string& hex)
{
    const Result r = Wire({"decode", hex});
    EXPECT_EQ(r.code, 0) << r.err;
    return nlohmann::json::parse(r.out);
}

TEST(WireTool, BuildsTheVectorDatagrams)
{
    const auto& login = test::Vectors()["login_request"][2];
    std::vector<std::string> args = {"login", "UserName=bob_home", "Password=pa=ss;word",
                                     "MapPort=8080", "MapAddr=198.51.100.23"};
    for (const auto& domain : login["request"]["domains"])
        args.push_back("Domain=" + domain["text"].get<std::string>());
    EXPECT_EQ(Wire(args).out, login["datagram"]["hex"].get<std::string>() + "\n");

    const auto& keyed = test::Vectors()["offline_and_heartbeat"][0];
    const std::string key = keyed["session_key"]["text"];
    EXPECT_EQ(Wire({"heartbeat", key}).out, keyed["heartbeat"]["hex"].get<std::string>() + "\n");
    EXPECT_EQ(Wire({"offline", key}).out, keyed["offline_notice"]["hex"].get<std::string>() + "\n");
}

TEST(WireTool, SealsAndOpens)
{
    const auto& vector = test::Vectors()["seal"][2];
    const std::string sealed = vector["sealed"];
    EXPECT_EQ(Wire({"seal", "--hex", vector["inner"]["hex"]}).out, sealed + "\n");
    EXPECT_EQ(Wire({"open", "--hex", sealed}).out,
              vector["inner"]["hex"].get<std::string>() + "\n");
    EXPECT_EQ(Wire({"open", Wire({"seal", "plain text"}).out.substr(0, 11 * 2)}).out,
              "plain text\n");
}

TEST(WireTool, DecodesEveryKindOfDatagram)
{
    const auto& request = test::Vectors()["login_request"][1];
    const auto login = Decode(request["datagram"]["hex"]);
    EXPECT_EQ(login["C"], 1);
    EXPECT_EQ(login["fields"]["Domain0"], "alpha.example.net;");
    EXPECT_EQ(login["fields"]["K"], "a1B2c3D4e5F6g7H8");
    EXPECT_EQ(login["fields"].size(), 8u);

    const auto accepted = Decode(test::Vectors()["login_reply"][0]["datagram"]["hex"]);
    EXPECT_EQ(accepted["C"], 2);
    EXPECT_EQ(accepted["reply"]["reportSpan"], 300);
    EXPECT_EQ(accepted["reply"]["domains"][2]["alsoOn"], "delta.example.com");
    EXPECT_EQ(accepted["reply"]["domains"][0]["resolvesHere"], true);
    const auto refused = Decode(test::Vectors()["login_reply"][4]["datagram"]["hex"]);
    EXPECT_EQ(refused["reply"]["msg"], "用户名或密码错误") << "GBK shown as UTF-8";
    EXPECT_EQ(refused["reply"]["errorCode"], 3);

    EXPECT_EQ(Decode(test::ToHex("\x01"
                                 "C=5\x01K=abc\x01")),
              (nlohmann::json{{"C", 5}, {"fields", {{"C", "5"}, {"K", "abc"}}}}));
    EXPECT_EQ(Decode(test::ToHex("\x01"
                                 "C=6\x01")),
              (nlohmann::json{{"C", 6}, {"fields", {{"C", "6"}}}}));
    for (const char* ignored : {"", "01433d3301", "433d3601", "01"})
        EXPECT_EQ(Decode(ignored), (nlohmann::json{{"ignored", true}})) << ignored;
}

// Bad input as a person types it: the built program prints one line and exits with 2.
TEST(WireToolProcess, BadInputGivesOneLineAndExitCodeTwo)
{
    const std::vector<std::string> cases = {
        "",
        "frobnicate",
        "decode",
        "decode 0",
        "decode zz",
        "decode 01 02",
        "seal",
        "seal --hex 123",
        "open",
        "heartbeat",
        "offline a b",
        "login UserName",
        "login Nick=x",
        "login MapPort=80x",
        "login MapPort=99999999999",
        "heartbeat 012345678901234567890123456789012",
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args);
        const std::string command = QEL_WIRE_EXE " " + args + " 2>&1 >/dev/null; echo \"rc=$?\"";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        std::array<char, 512> chunk;
        while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe))
            output.append(chunk.data(), n);
        pclose(pipe);
        ASSERT_TRUE(output.ends_with("rc=2\n")) << output;
        const std::string message = output.substr(0, output.size() - 5);
        EXPECT_TRUE(message.starts_with("qelwire: ")) << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    }
}

} // namespace
