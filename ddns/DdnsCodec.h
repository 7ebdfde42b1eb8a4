#pragma once

#include "ddns/LoginReply.h"
#include "ddns/LoginRequest.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

class KeyValueMap;

// Builds the client's datagrams and reads the server's. Stateless.
class DdnsCodec
{
public:
    static constexpr size_t kLoginBufferSize = 65536;
    static constexpr size_t kOfflineBufferSize = 128;
    static constexpr size_t kHeartbeatBufferSize = 32;
    static constexpr size_t kReceiveBufferSize = 65536;

    // Each builder returns the datagram's length and writes it only when it fits the
    // buffer; a longer datagram writes nothing, and the caller sends nothing.
    size_t BuildLoginRequest(const LoginRequest& request, std::span<char> buffer) const;
    size_t BuildOfflineRequest(std::string_view sessionKey, std::span<char> buffer) const;
    size_t BuildHeartbeat(std::string_view sessionKey, std::span<char> buffer) const;

    // A LoginReply for command 2, a bare message for 4 and 6; nothing for anything else.
    std::unique_ptr<ServerMessage> ParseServerMessage(const char* data, size_t length) const;

    // The pieces, for tools that look at captured traffic.
    static KeyValueMap ParseList(std::string_view datagram);
    static KeyValueMap LoginRequestInner(const LoginRequest& request);
    // "C" read as its leading digits; none read as 0.
    static int CommandOf(const KeyValueMap& list);
    static LoginReply ReadLoginReply(const KeyValueMap& outer);
};
