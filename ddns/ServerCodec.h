#pragma once

#include "config/KeyValueMap.h"
#include "ddns/LoginReply.h"
#include "ddns/LoginRequest.h"

#include <optional>
#include <string>
#include <string_view>

// Builds the server's datagrams and reads the client's. Stateless. The readers look at
// hostile bytes: they check the framing in place before anything is copied.
class ServerCodec
{
public:
    // The longest session key a heartbeat carries (the client's heartbeat buffer).
    static constexpr size_t kMaxKeyLength = 32;

    // An accepted login reply, sealed. Servers are left out when both are empty.
    static std::string BuildAccepted(const LoginReply& reply);
    // A refused login: the code and the text (UTF-8 here, GBK on the wire).
    static std::string BuildRefusal(int errorCode, std::string_view message);
    // A refusal with code 7 that sends the client to other servers; an empty one is left
    // out.
    static std::string BuildRedirect(std::string_view server1, std::string_view server2);
    static std::string_view HeartbeatAck();
    static std::string_view ReloginRequest();

    // The value of a key in a framed datagram, read as the client's list parser reads it
    // (a later pair wins); nullopt when absent. No copy.
    static std::optional<std::string_view> OuterValue(std::string_view datagram,
                                                      std::string_view key);
    // "C" as the client reads it: leading digits, 0 when none.
    static int CommandOf(std::string_view datagram);
    // The opened inner list of a login request; empty when it is none.
    static KeyValueMap OpenLoginData(std::string_view datagram);
    // A login request's fields, texts as UTF-8; nullopt unless it names an account.
    static std::optional<LoginRequest> ReadLoginRequest(std::string_view datagram);
    // The session key of an offline notice; empty when it is none.
    static std::string_view ReadOfflineKey(std::string_view datagram);
    // A heartbeat is the key's bytes alone; empty when it cannot be one.
    static std::string_view ReadHeartbeat(std::string_view datagram);
    // Whether a text could be a key this server hands out (letters and digits only).
    static bool IsKeyText(std::string_view key);
};
