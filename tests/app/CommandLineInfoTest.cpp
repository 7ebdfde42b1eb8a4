/*
 * Checks which of two flags CommandLineInfo::Parse sets (service mode and direct login) for short
 * argument lists. A helper puts a program name in front of each list first.
 */
#include "app/CommandLineInfo.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

CommandLineInfo ParseArgs(std::vector<const char*> args)
{
    // Parse reads argv the way main receives it, so a program name goes first and the cases list
    // only the arguments after it.
    args.insert(args.begin(), "qelclient");
    return CommandLineInfo::Parse(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineInfo, SwitchesAreReadAsTheClientAlwaysDid)
{
    struct Case
    {
        std::vector<const char*> args;
        bool service;
        bool direct;
    };
    // The table shows the rules. "service" counts bare, or after one "-" or "/", and only in lower
    // case. "-up" sets direct login only when every other argument is "-f" or "--foreground". So
    // "-up x" sets nothing, and "-up -service" gives service mode without direct login.
    const Case cases[] = {
        {{}, false, false},           {{"service"}, true, false},
        {{"-service"}, true, false},  {{"/service"}, true, false},
        {{"Service"}, false, false},  {{"--service"}, false, false},
        {{"run"}, false, false},      {{"install"}, false, false},
        {{"remove"}, false, false},   {{"-up"}, false, true},
        {{"-UP"}, false, false},      {{"/up"}, false, false},
        {{"-up", "x"}, false, false}, {{"-up", "-service"}, true, false},
        {{"-f", "-up"}, false, true}, {{"-up", "--foreground"}, false, true},
        {{"-f"}, false, false},       {{"-f", "-up", "x"}, false, false},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const char* a : c.args)
            joined += std::string(a) + " ";
        // The joined arguments name the failing case in the test output.
        SCOPED_TRACE(joined);
        const auto info = ParseArgs(c.args);
        EXPECT_EQ(info.m_bServiceMode, c.service);
        EXPECT_EQ(info.m_bDirectLogin, c.direct);
    }
}

} // namespace
