#pragma once

#include "app/SessionBridge.h"
#include "config/ClientSettings.h"
#include "config/Logger.h"
#include "ddns/DynamicDns.h"
#include "platform/Clock.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestSupport.h"
#include "testserver/ProtocolPeer.h"

namespace test {

// A session engine with its own settings file and log in a fresh folder, on a clock the
// test moves, a protocol peer on loopback for it to log in to, and the bridge that carries
// the engine's reports to the dialogs (create the fixture on the GUI thread).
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
    // Destroyed before the engine, as the application's is.
    SessionBridge bridge{engine};
};

} // namespace test
