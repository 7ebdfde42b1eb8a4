// What a login is made of, as the settings file and a typed account give it.
#include "ddns/LoginTarget.h"
#include "config/ClientSettings.h"
#include "config/ProductInfo.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <optional>
#include <utility>

namespace {

// Collects each domain's name so a request can be compared with a plain list of names, and along
// the way expects every domain's other field to be empty, so each comparison also checks that the
// settings put nothing there.
std::vector<std::string> Names(const std::vector<LoginRequest::Domain>& domains)
{
    std::vector<std::string> names;
    for (const auto& domain : domains) {
        EXPECT_EQ(domain.other, "");
        names.push_back(domain.name);
    }
    return names;
}

// For each case, writes the settings file, loads it and builds the target, with or without a typed
// account. It then checks the fields the file can set against the case, and the fields it cannot
// set against their fixed values.
TEST(LoginTarget, ComesFromTheSettingsAndTheTypedAccount)
{
    // The stored USER_PASSWORD value is not the text the request carries: the stored cases expect
    // FromSettings to yield "s3cret" from it.
    const std::string account = "\nUSER_NAME=alice.ddns\nUSER_PASSWORD=czNjcmV0\n"
                                "CLIENT_KEY=key-1\nSERVER1=10.0.0.1\nSERVER2=ddns2.test\n"
                                "MAIN_PORT=7000\nASS_PORT=7001\nDOMAIN_COUNT=2\n"
                                "DOMAIN0=alpha.example.net\nDOMAIN1=beta.example.net\n";
    // Expected as both servers when the file names none, and always as both default servers.
    const std::string byDefault = ProductInfo::kDefaultServer;
    using Typed = std::optional<std::pair<std::string, std::string>>;
    struct Case
    {
        const char* name;
        std::string file;
        Typed typed;
        const char* userName;
        const char* password;
        const char* clientKey;
        std::vector<std::string> domains;
        std::string server1, server2;
        int mainPort, assPort;
    };
    // A typed account for the stored user replaces only the password. A typed account for another
    // user drops the stored domains but keeps the client key, servers and ports. A port of 70000
    // or 0 and a negative count fall back to 9994/9993 and no domains, even with DOMAIN0 present.
    const Case cases[] = {
        {"stored account",
         account,
         std::nullopt,
         "alice.ddns",
         "s3cret",
         "key-1",
         {"alpha.example.net", "beta.example.net"},
         "10.0.0.1",
         "ddns2.test",
         7000,
         7001},
        {"stored account typed",
         account,
         Typed{{"alice.ddns", "typed!"}},
         "alice.ddns",
         "typed!",
         "key-1",
         {"alpha.example.net", "beta.example.net"},
         "10.0.0.1",
         "ddns2.test",
         7000,
         7001},
        {"another account typed",
         account,
         Typed{{"bob", "pw"}},
         "bob",
         "pw",
         "key-1",
         {},
         "10.0.0.1",
         "ddns2.test",
         7000,
         7001},
        {"empty file", "\n", std::nullopt, "", "", "", {}, byDefault, byDefault, 9994, 9993},
        {"damaged ports and count",
         "\nUSER_NAME=carol\nMAIN_PORT=70000\nASS_PORT=0\nDOMAIN_COUNT=-3\nDOMAIN0=x.test\n",
         std::nullopt,
         "carol",
         "",
         "",
         {},
         byDefault,
         byDefault,
         9994,
         9993},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case, so no case reads another's file.
        test::TempDir dir;
        test::WriteFile(dir.File("qelclient.dat"), c.file);
        ClientSettings settings(dir.File("qelclient.dat"));
        ASSERT_TRUE(settings.Load());
        const LoginTarget target =
            c.typed ? LoginTarget::FromSettings(settings, c.typed->first, c.typed->second)
                    : LoginTarget::FromSettings(settings);
        const LoginRequest& request = target.request;
        EXPECT_EQ(request.userName, c.userName);
        EXPECT_EQ(request.password, c.password);
        // The OS and build number are fixed whatever the file says, and no mapping is filled in at
        // this stage (port 0, empty address).
        EXPECT_EQ(request.os, "WinNT");
        EXPECT_EQ(request.buildNo, "300");
        EXPECT_EQ(request.clientKey, c.clientKey);
        EXPECT_EQ(Names(request.domains), c.domains);
        EXPECT_EQ(request.mapPort, 0);
        EXPECT_EQ(request.mapAddr, "");
        EXPECT_EQ(target.server1, c.server1);
        EXPECT_EQ(target.server2, c.server2);
        EXPECT_EQ(target.defaultServer1, byDefault);
        EXPECT_EQ(target.defaultServer2, byDefault);
        EXPECT_EQ(target.mainPort, c.mainPort);
        EXPECT_EQ(target.assPort, c.assPort);
    }
}

} // namespace
