#pragma once

#include "tests/support/BridgedSessionFixture.h"

namespace test {

// The bridged session logged in to the protocol peer, with a few domains of every kind,
// so that the windows show what they show online.
class OnlineSession : public BridgedSessionFixture
{
public:
    bool LogIn()
    {
        if (!Start())
            return false;
        ProtocolPeer::Reply reply;
        reply.server1 = reply.server2 = "127.0.0.1";
        reply.egress = "203.0.113.7"; // only shown, never contacted
        reply.domains = {{"cam.alice.example", 1, "", "2024-05-01", false},
                         {"alice.free.example", 0, "", "", true},
                         {"nas.alice.example", 1, "pc-2", "2024-06-27", true},
                         {"home.alice.example", 2, "", "2025-03-01", true}};
        peer.SetReply(reply);
        settings.SetDomains({"home.alice.example", "nas.alice.example"});
        LoginRequest request;
        request.userName = "alice";
        engine.StartLogin({request, "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                           peer.MainPort(), peer.AssPort()});
        engine.Flush();
        if (peer.Poll(2000) <= 0)
            return false;
        engine.Flush();
        engine.Flush();
        return engine.State() == SessionState::Online;
    }
};

} // namespace test
