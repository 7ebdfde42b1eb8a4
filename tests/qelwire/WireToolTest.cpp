/*
 * Checks the qelwire tool in two ways. The first runs WireTool::Run in-process with string streams
 * and compares what it prints for building, sealing, opening and decoding datagrams against the
 * shared test vectors. The second runs the built executable under a shell and judges help,
 * version, good input and bad input by exit code and by how many lines reach stdout and stderr.
 * The in-process helpers Wire and Decode also produce the sealed input used by several process
 * cases, so those cases rely on in-process sealing working.
 */
#include "qelwire/WireTool.h"
#include "tests/support/TestSupport.h"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

namespace {

// The exit code and everything the tool wrote to each stream during one in-process run.
struct Result
{
    int code;
    std::string out;
    std::string err;
};

// Builds a fresh WireTool on two string streams for each call, so no output carries over between
// runs. The arguments exclude the program name, and the return value holds the code together with
// the full text of both streams.
Result Wire(std::vector<std::string> args)
{
    std::ostringstream out, err;
    const int code = WireTool(out, err).Run(args);
    return {code, out.str(), err.str()};
}

// Uses EXPECT rather than ASSERT, so a nonzero exit still lets the test go on to parse stdout. If
// stdout is not JSON, parse throws and the test fails there instead.
nlohmann::json Decode(const std::string& hex)
{
    const Result r = Wire({"decode", hex});
    EXPECT_EQ(r.code, 0) << r.err;
    return nlohmann::json::parse(r.out);
}

TEST(WireTool, BuildsTheVectorDatagrams)
{
    // The password holds both '=' and ';'. Output can only match the vector's datagram if the
    // value keeps everything after the first '='.
    const auto& login = test::Vectors()["login_request"][2];
    std::vector<std::string> args = {"login", "UserName=bob_home", "Password=pa=ss;word",
                                     "MapPort=8080", "MapAddr=198.51.100.23"};
    // Each domain in the vector's request becomes its own repeated Domain= argument, in the
    // vector's order.
    for (const auto& domain : login["request"]["domains"])
        args.push_back("Domain=" + domain["text"].get<std::string>());
    EXPECT_EQ(Wire(args).out, login["datagram"]["hex"].get<std::string>() + "\n");

    const auto& keyed = test::Vectors()["offline_and_heartbeat"][0];
    // The heartbeat and offline commands both take this session key as their only argument.
    const std::string key = keyed["session_key"]["text"];
    EXPECT_EQ(Wire({"heartbeat", key}).out, keyed["heartbeat"]["hex"].get<std::string>() + "\n");
    EXPECT_EQ(Wire({"offline", key}).out, keyed["offline_notice"]["hex"].get<std::string>() + "\n");
}

TEST(WireTool, SealsAndOpens)
{
    const auto& vector = test::Vectors()["seal"][2];
    const std::string sealed = vector["sealed"];
    // Sealing the vector's inner bytes given as hex must reproduce the vector's sealed text
    // exactly, and opening that text must give back the same hex.
    EXPECT_EQ(Wire({"seal", "--hex", vector["inner"]["hex"]}).out, sealed + "\n");
    EXPECT_EQ(Wire({"open", "--hex", sealed}).out,
              vector["inner"]["hex"].get<std::string>() + "\n");
    // Only the first 11 * 2 = 22 characters of the sealed output are opened, which drops the
    // trailing newline. Opening that prefix must still give back the ten characters of text.
    EXPECT_EQ(Wire({"open", Wire({"seal", "plain text"}).out.substr(0, 11 * 2)}).out,
              "plain text\n");
}

TEST(WireTool, DecodesEveryKindOfDatagram)
{
    const auto& request = test::Vectors()["login_request"][1];
    const auto login = Decode(request["datagram"]["hex"]);
    // The top-level C is a number, while the same key under fields stays a string, as the literal
    // expectations below show.
    EXPECT_EQ(login["C"], 1);
    EXPECT_EQ(login["fields"]["Domain0"], "alpha.example.net;");
    EXPECT_EQ(login["fields"]["K"], "a1B2c3D4e5F6g7H8");
    // Eight is the total number of fields decoded from this request, so any extra or missing field
    // fails the test.
    EXPECT_EQ(login["fields"].size(), 8u);

    const auto accepted = Decode(test::Vectors()["login_reply"][0]["datagram"]["hex"]);
    EXPECT_EQ(accepted["C"], 2);
    EXPECT_EQ(accepted["reply"]["reportSpan"], 300);
    EXPECT_EQ(accepted["reply"]["domains"][2]["alsoOn"], "delta.example.com");
    // Indexes 0 and 2 check that each reply domain keeps its own flags and its alsoOn text.
    EXPECT_EQ(accepted["reply"]["domains"][0]["resolvesHere"], true);
    const auto refused = Decode(test::Vectors()["login_reply"][4]["datagram"]["hex"]);
    EXPECT_EQ(refused["reply"]["msg"], "用户名或密码错误") << "GBK shown as UTF-8";
    EXPECT_EQ(refused["reply"]["errorCode"], 3);

    // The literal is split after "\x01" because a hex escape takes every following hex digit.
    // "\x01C" would otherwise be read as a single escape, not a 0x01 byte followed by 'C'.
    EXPECT_EQ(Decode(test::ToHex("\x01"
                                 "C=5\x01K=abc\x01")),
              (nlohmann::json{{"C", 5}, {"fields", {{"C", "5"}, {"K", "abc"}}}}));
    EXPECT_EQ(Decode(test::ToHex("\x01"
                                 "C=6\x01")),
              (nlohmann::json{{"C", 6}, {"fields", {{"C", "6"}}}}));
    // Each of these hex inputs, the empty one included, must still exit 0. The output must be only
    // {"ignored": true}, not an error.
    for (const char* ignored : {"", "01433d3301", "433d3601", "01"})
        EXPECT_EQ(Decode(ignored), (nlohmann::json{{"ignored", true}})) << ignored;
}

// The result of running the built program; code keeps -1 when popen fails or no exit status line
// comes back.
struct ProcessRun
{
    int code = -1;
    std::string out;
    std::string err;
};

// The built program under a shell, so that arguments are written as a person types them.
ProcessRun RunWire(const std::string& args)
{
    test::TempDir dir;
    // Arguments are pasted unquoted, so the shell splits and expands them; that is why cases quote
    // '' for an empty argument. Both streams go to files in the temp dir, which leaves echo $? as
    // the only text on the pipe.
    const std::string command =
        QEL_WIRE_EXE " " + args + " >" + dir.File("out") + " 2>" + dir.File("err") + "; echo $?";
    FILE* pipe = popen(command.c_str(), "r");
    ProcessRun run;
    if (!pipe)
        return run;
    std::array<char, 64> status{};
    // atoi reads the leading digits of the echoed status line and ignores its newline.
    if (fgets(status.data(), status.size(), pipe))
        run.code = std::atoi(status.data());
    pclose(pipe);
    // The files are read only after pclose, which has waited for the shell and so for the program
    // to finish writing.
    run.out = test::ReadFile(dir.File("out"));
    run.err = test::ReadFile(dir.File("err"));
    return run;
}

TEST(WireToolProcess, HelpAndVersion)
{
    for (const char* option : {"--help", "-h"}) {
        const ProcessRun help = RunWire(option);
        EXPECT_EQ(help.code, 0) << option;
        EXPECT_TRUE(help.err.empty()) << help.err;
        EXPECT_TRUE(help.out.starts_with("usage: qelwire")) << help.out;
        // Every command and option, --hex included, must be named somewhere in the usage text.
        for (const char* command :
             {"seal", "open", "decode", "login", "heartbeat", "offline", "--hex", "--version"})
            EXPECT_NE(help.out.find(command), std::string::npos) << command;
    }
    for (const char* option : {"--version", "-V"}) {
        const ProcessRun version = RunWire(option);
        EXPECT_EQ(version.code, 0) << option;
        // The version line is built from the same QEL_VERSION macro the build passes in, with
        // nothing written to stderr.
        EXPECT_EQ(version.out, std::string("qelwire ") + QEL_VERSION + "\n");
        EXPECT_TRUE(version.err.empty()) << version.err;
    }
}

// Every command's good forms still give one line on stdout and exit 0.
TEST(WireToolProcess, GoodInputGivesOneLine)
{
    // The open cases use 11- and 22-character prefixes of seal's output, which must be accepted.
    // The bad-input test uses 12 and 16 instead. "decode ''" passes one empty argument.
    const std::vector<std::string> cases = {
        "seal x",
        "seal --hex 00ff",
        "open --hex " + Wire({"seal", "--hex", "00ff"}).out.substr(0, 11),
        "open " + Wire({"seal", "abcdefghi"}).out.substr(0, 22),
        "decode ''",
        "decode 01433d3501",
        "login UserName=a Password=",
        "login UserName=a Password=b K=k MapPort=0 MapAddr=10.0.0.1 Domain=x Domain=y",
        "login UserName=a Password=b MapPort=65535",
        "heartbeat k",
        "offline k",
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args);
        const ProcessRun run = RunWire(args);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(run.err.empty()) << run.err;
        // Exactly one newline in stdout means the tool printed one line, whatever the command.
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    }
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
        "heartbeat ''",
        "offline \"$(printf 'a\\001b')\"",
        "--help x",
        "--version x",
        "-V -h",
        "--frobnicate",
        "seal ''",
        "seal --hex ''",
        "seal --hex zz",
        "seal --hx",
        "seal a b",
        "open ''",
        "open zz",
        "open --hex zz",
        "open --hex",
        "open --hx abc",
        "open a b",
        // One letter past a whole block, and a block and a half.
        "open " + Wire({"seal", "x"}).out.substr(0, 11) + "a",
        "open " + Wire({"seal", "abcdefghi"}).out.substr(0, 16),
        "decode 0g",
        "login",
        "login UserName=a",
        "login Password=b",
        "login UserName= Password=b",
        "login UserName=a Password=b UserName=c",
        "login UserName=a Password=b MapPort=65536",
        "login UserName=a Password=b MapPort=-1",
        "login UserName=a Password=b MapPort=",
        "login UserName=a Password=b MapAddr=300.1.1.1",
        "login UserName=a Password=b MapAddr=host",
        "login UserName=a Password=b Domain=",
        "login UserName=a Password=b 'Domain=a;b'",
        "login UserName=a \"Password=$(printf 'a\\001b')\"",
        // Input quoted in the message keeps it on one line.
        "login \"$(printf 'a\\nb')\"",
        "open \"$(printf 'ab\\ncd')\"",
        "frob\"$(printf '\\r\\n\\033[2J')\"",
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args);
        // Redirections apply left to right. 2>&1 first points stderr at the pipe, and only then
        // does >/dev/null move stdout away, so the pipe carries just the error text followed by
        // "rc=" and the exit status.
        const std::string command = QEL_WIRE_EXE " " + args + " 2>&1 >/dev/null; echo \"rc=$?\"";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        std::array<char, 512> chunk;
        // Reads until EOF, which comes only after the shell's echo has run, so the whole message
        // and the status are both in output.
        while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe))
            output.append(chunk.data(), n);
        pclose(pipe);
        ASSERT_TRUE(output.ends_with("rc=2\n")) << output;
        // Removes the five characters of "rc=2\n" and keeps only the tool's message.
        const std::string message = output.substr(0, output.size() - 5);
        EXPECT_TRUE(message.starts_with("qelwire: ")) << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        // Only one byte below 0x20 or equal to 0x7f is allowed, the final newline. Inputs with
        // newlines, carriage returns or escape sequences must reach the message with those bytes
        // escaped.
        EXPECT_EQ(std::count_if(message.begin(), message.end(),
                                [](unsigned char c) { return c < 0x20 || c == 0x7f; }),
                  1)
            << "only the line end is a control byte: " << message;
    }
}

} // namespace
