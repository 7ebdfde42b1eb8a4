#pragma once

// Command codes of the "C" key.
inline constexpr int CMD_LOGIN = 1;
inline constexpr int CMD_LOGIN_REPLY = 2;
inline constexpr int CMD_RELOGIN = 4;
inline constexpr int CMD_OFFLINE = 5;
inline constexpr int CMD_HEARTBEAT_ACK = 6;

// A parsed server datagram. Commands 4 and 6 carry nothing more; 2 is a LoginReply.
struct ServerMessage
{
    explicit ServerMessage(int t) : type(t) {}
    virtual ~ServerMessage() = default;

    int type;
};
