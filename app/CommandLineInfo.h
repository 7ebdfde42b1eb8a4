#pragma once

#include <string_view>

// What the client takes from its command line: the service switch, recognised bare or
// after "-" or "/", and the direct-login switch, "-up" as the one and only argument
// (beside the foreground switch, which changes only where the log goes).
class CommandLineInfo
{
public:
    static CommandLineInfo Parse(int argc, const char* const* argv);

    // One argument with a leading "-" or "/" already removed (flag true when there was one).
    void ParseParam(std::string_view param, bool flag);

    bool m_bServiceMode = false;
    bool m_bDirectLogin = false;
};
