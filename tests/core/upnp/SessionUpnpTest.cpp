// The session engine with UPnP on, against the test gateway and the protocol peer, both
// inside the test's LAN namespace. Needs root; skips elsewhere.
#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DynamicDns.h"
#include "platform/Clock.h"
#include "tests/support/ManualClock.h"
#include "tests/support/SessionStatePrinter.h"
#include "tests/support/TestGateway.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Returns the field's value from a command the peer received, or the marker "(absent)", so a
// missing field fails the comparison with a readable value instead of a null dereference.
std::string Field(const ProtocolPeer::Received& received, const char* key)
{
    const std::string* value = received.fields.Find(key);
    return value ? *value : "(absent)";
}

TEST(SessionUpnp, LoginCarriesTheMappingAndALostMappingLogsInAgain)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make network namespaces; runs in CI";
    test::TempDir dir;
    test::TestGateway gateway(dir.File("gw"));
    ASSERT_TRUE(gateway.Start());

    ProtocolPeer peer;
    ASSERT_TRUE(peer.Open("127.0.0.1"));
    ClientSettings settings(dir.File("qelclient.dat"));
    settings.SetEnableUpnp(true);
    settings.SetUpnpLocalPort(8000);
    settings.SetUpnpExternPort(8080);
    Logger log(dir.File("qelclient.log"));
    ManualClock clock;
    // The engine runs on the manual clock, so time passes for it only when the test calls Advance.
    DynamicDns engine(settings, log, clock);
    ASSERT_TRUE(engine.Start());
    // settle runs the engine's pending work twice and then reads the session state, so each step's
    // effects can be checked without waiting on real time.
    auto settle = [&] {
        engine.Flush();
        engine.Flush();
        SessionStatus status;
        engine.QueryStatus(status);
        return status.state;
    };

    LoginRequest request;
    request.userName = "alice.ddns";
    // The login goes to the local protocol peer at the loopback address, with the peer's main port
    // and AssPort as the two ports.
    engine.StartLogin({request, "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", peer.MainPort(),
                       peer.AssPort()});
    settle();
    peer.Poll();
    ASSERT_EQ(peer.Of(CMD_LOGIN).size(), 1u);
    // The login the peer received must carry the configured external port and the test gateway's
    // WAN address as its MapPort and MapAddr fields.
    EXPECT_EQ(Field(peer.Of(CMD_LOGIN)[0], "MapPort"), "8080");
    EXPECT_EQ(Field(peer.Of(CMD_LOGIN)[0], "MapAddr"), test::TestGateway::kWanAddress);
    ASSERT_EQ(settle(), SessionState::Online);

    // With the mapping still on the gateway, a minute's tick keeps the session online; the later
    // count of two logins shows this tick sent none.
    clock.Advance(60000);
    settle();
    EXPECT_EQ(settle(), SessionState::Online) << "the mapping is still there";

    // Deleting the mapping on the gateway makes the next tick's check fail; the engine then logs
    // in again, and the gateway lists 8080 forwarded to the LAN port 8000 once more.
    gateway.Upnpc("-d 8080 TCP");
    clock.Advance(60000);
    settle();
    peer.Poll();
    ASSERT_EQ(peer.Of(CMD_LOGIN).size(), 2u) << "the next tick logs in again";
    EXPECT_EQ(Field(peer.Of(CMD_LOGIN)[1], "MapPort"), "8080");
    EXPECT_NE(gateway.Upnpc("-l").find("TCP  8080->192.168.77.2:8000"), std::string::npos)
        << "mapped anew";
    // Both the failed-check line and the re-login line must appear in the log.
    const std::string text = test::ReadFile(dir.File("qelclient.log"));
    EXPECT_NE(text.find(":INFO:监控UPNP端口映射信息无效了，准备重新登录\n"), std::string::npos);
    EXPECT_NE(text.find(":INFO:重新登录服务器\n"), std::string::npos);
    engine.Stop();
}

} // namespace
