#pragma once

#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DynamicDns.h"
#include "platform/Clock.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"

namespace test {

// A session engine with its own settings file and log in a fresh folder, on a clock the
// test moves, and a protocol peer on loopback for it to log in to.
class SessionFixture
{
public:
    SessionFixture() = default;
    ~SessionFixture() { engine.Stop(); }
    SessionFixture(const SessionFixture&) = delete;
    SessionFixture& operator=(const SessionFixture&) = delete;

    // Opens the peer and starts the engine's thread.
    bool Start() { return peer.Open("127.0.0.1") && engine.Start(); }

    TempDir dir;
    ClientSettings settings{dir.File("qelclient.dat")};
    Logger log{dir.File("qelclient.log")};
    ManualClock clock;
    ProtocolPeer peer;
    DynamicDns engine{settings, log, clock};
};

} // namespace test
