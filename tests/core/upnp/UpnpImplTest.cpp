// The mapper against a real gateway: Debian's miniupnpd as the router in network
// namespaces made by tests/support/testgateway. Needs root; skips elsewhere.
#include "upnp/UpnpImpl.h"
#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "tests/support/TestGateway.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(UpnpImpl, NormalizeProtocolAcceptsBothCasesOnly)
{
    // Each pair is an input and the expected result, with nullptr meaning rejected: case is
    // ignored and a trailing space is accepted, while "TCPX", "TC", the empty string and other
    // protocols are rejected.
    const std::pair<const char*, const char*> cases[] = {
        {"TCP", "TCP"},  {"tcp", "TCP"},    {"tCp", "TCP"},  {"UDP", "UDP"}, {"udp", "UDP"},
        {"TCP ", "TCP"}, {"TCPX", nullptr}, {"TC", nullptr}, {"", nullptr},  {"SCTP", nullptr},
    };
    for (const auto& [name, expected] : cases) {
        const char* got = UpnpImpl::NormalizeProtocol(name);
        // Both sides become strings with "null" for nullptr, so a null result prints as a failure
        // instead of being compared as a pointer.
        EXPECT_EQ(got ? std::string(got) : "null", expected ? expected : "null") << name;
    }
}

// Each test gets a fresh temporary directory, gateway, settings file, log and mapper; the members
// are built in declaration order, so m_dir exists before the others take their file paths, and the
// mapper is built last from the settings and log.
class GatewayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running without root.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make network namespaces; runs in CI";
        m_settings.SetEnableUpnp(true);
    }

    void StartGateway(const std::string& wanAddr = test::TestGateway::kWanAddress)
    {
        ASSERT_TRUE(m_gateway.Start(wanAddr));
    }

    // Rereads the whole log file on each call, so a count covers every line written since the
    // fixture was built.
    int LogCount(const std::string& line)
    {
        return test::CountOf(test::ReadFile(m_dir.File("qelclient.log")), line);
    }

    test::TempDir m_dir;
    test::TestGateway m_gateway{m_dir.File("gw")};
    ClientSettings m_settings{m_dir.File("qelclient.dat")};
    Logger m_log{m_dir.File("qelclient.log")};
    UpnpImpl m_upnp{m_settings, m_log};
};

// A record with every field set, so the tests can see which fields CreateMapping clears.
UpnpMapping Filled()
{
    return {true, 1234, "1.2.3.4", "http://x/ctl", "urn:x"};
}

TEST_F(GatewayTest, SwitchedOffResetsAndSendsNothing)
{
    StartGateway();
    m_settings.SetEnableUpnp(false);
    // The router's incoming packet count is the same before and after, which shows that no request
    // went out while UPnP was off.
    const long before = m_gateway.RouterPacketsIn();
    UpnpMapping mapping = Filled();
    // With UPnP off, CreateMapping still reports success but resets the record to unmapped and
    // empty.
    EXPECT_TRUE(m_upnp.CreateMapping(mapping));
    EXPECT_FALSE(mapping.mapped);
    EXPECT_EQ(mapping.externalPort, 0);
    EXPECT_EQ(mapping.externalAddress, "");
    EXPECT_EQ(mapping.controlUrl, "");
    EXPECT_EQ(m_gateway.RouterPacketsIn(), before);
}

TEST_F(GatewayTest, NoGatewayAnswering)
{
    StartGateway();
    // With the router stopped, discovery fails, CreateMapping returns false, logs the discovery
    // error once and leaves the record unmapped.
    ASSERT_TRUE(m_gateway.StopRouter());
    UpnpMapping mapping = Filled();
    EXPECT_FALSE(m_upnp.CreateMapping(mapping));
    EXPECT_EQ(LogCount(":ERRR:UPNP 查找目标设备失败\n"), 1);
    EXPECT_FALSE(mapping.mapped);
    EXPECT_EQ(mapping.externalPort, 0);
}

TEST_F(GatewayTest, GatewayThatIsNotConnected)
{
    StartGateway("192.0.2.1"); // a reserved address: miniupnpd reports itself not connected
    UpnpMapping mapping = Filled();
    EXPECT_FALSE(m_upnp.CreateMapping(mapping));
    // The device description step fails here, and the control URL is left empty.
    EXPECT_EQ(LogCount(":ERRR:UPNP 获取目标设备描述失败\n"), 1);
    EXPECT_EQ(mapping.controlUrl, "");
}

TEST_F(GatewayTest, FixedPortIsMappedReadBackAndWatched)
{
    StartGateway();
    m_settings.SetUpnpLocalPort(8000);
    m_settings.SetUpnpExternPort(8080);
    UpnpMapping mapping;
    ASSERT_TRUE(m_upnp.CreateMapping(mapping));
    EXPECT_TRUE(mapping.mapped);
    EXPECT_EQ(mapping.externalPort, 8080);
    EXPECT_EQ(mapping.externalAddress, "11.0.0.1");
    EXPECT_NE(mapping.controlUrl, "");
    EXPECT_NE(mapping.serviceType.find("WANIPConnection"), std::string::npos);
    EXPECT_NE(m_gateway.Upnpc("-l").find("TCP  8080->192.168.77.2:8000"), std::string::npos)
        << "an empty UPNP_LOCAL_ADDR maps to the address the gateway answered on";

    // CheckMapping asks the gateway whether the mapping still exists; once upnpc deletes it, the
    // check fails and logs the invalid-mapping line.
    EXPECT_TRUE(m_upnp.CheckMapping(mapping));
    m_gateway.Upnpc("-d 8080 TCP");
    EXPECT_FALSE(m_upnp.CheckMapping(mapping));
    EXPECT_EQ(LogCount(":INFO:监控UPNP端口映射信息无效了，准备重新登录\n"), 1);
    EXPECT_TRUE(mapping.mapped) << "a check never changes the record";
}

TEST_F(GatewayTest, DefaultPortsAndAnotherLanAddress)
{
    StartGateway();
    // With no ports set, the local and external ports are both 80, and a configured LAN address
    // replaces the one the gateway answered on.
    m_settings.SetUpnpLocalAddr("192.168.77.9");
    UpnpMapping mapping;
    ASSERT_TRUE(m_upnp.CreateMapping(mapping));
    EXPECT_EQ(mapping.externalPort, 80);
    EXPECT_NE(m_gateway.Upnpc("-l").find("TCP    80->192.168.77.9:80"), std::string::npos);
}

TEST_F(GatewayTest, AutomaticPortSkipsRefusedPorts)
{
    StartGateway();
    // External port 0 selects the port automatically; the router refuses the first two candidates
    // for local port 80, so 11000 and 11001 each log the failure with "!", and 11002 is accepted.
    m_settings.SetUpnpExternPort(0);
    UpnpMapping mapping;
    ASSERT_TRUE(m_upnp.CreateMapping(mapping));
    EXPECT_EQ(mapping.externalPort, 11002);
    EXPECT_EQ(LogCount(":ERRR:UPNP 映射端口失败!\n"), 2);
    EXPECT_EQ(LogCount(":ERRR:UPNP 映射端口失败\n"), 0);
    EXPECT_NE(m_gateway.Upnpc("-l").find("TCP 11002->192.168.77.2:80"), std::string::npos);
}

TEST_F(GatewayTest, AutomaticPortWithAllFiveRefused)
{
    StartGateway();
    m_settings.SetUpnpExternPort(0);
    m_settings.SetUpnpLocalPort(7777); // the router refuses 11000-11004 for this port
    UpnpMapping mapping;
    EXPECT_FALSE(m_upnp.CreateMapping(mapping));
    // All five candidates from 11000 to 11004 fail, each logging the "!" line; then the overall
    // failure without "!" is logged once and the record stays unmapped and empty.
    EXPECT_EQ(LogCount(":ERRR:UPNP 映射端口失败!\n"), 5);
    EXPECT_EQ(LogCount(":ERRR:UPNP 映射端口失败\n"), 1);
    EXPECT_FALSE(mapping.mapped);
    EXPECT_EQ(mapping.externalPort, 0);
    EXPECT_EQ(mapping.externalAddress, "");
}

} // namespace
