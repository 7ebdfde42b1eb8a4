#pragma once

#include "ddns/DomainInfo.h"
#include "ddns/ServerMessage.h"
#include "ddns/UpdateInfo.h"

#include <string>
#include <vector>

// The server's answer to a login. Server texts (msg, domain fields) are held as UTF-8.
struct LoginReply : ServerMessage
{
    LoginReply() : ServerMessage(CMD_LOGIN_REPLY) {}

    bool accepted = false;
    std::string egress; // this machine's public address as the server saw it
    std::string key;    // session key for heartbeats, the offline notice and the next login
    bool hasTop = false;
    int reportSpan = 0; // heartbeat period, milliseconds
    std::string msg;    // the reason for a refused login
    std::string server1;
    std::string server2;
    std::string version;
    std::string downloadUrl;
    int reloginHours = 0;
    std::vector<DomainInfo> domains;
    int errorCode = 0;
    bool forceUpdate = false;

    UpdateInfo Update() const { return {version, downloadUrl, forceUpdate}; }
};
