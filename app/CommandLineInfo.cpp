#include "app/CommandLineInfo.h"

CommandLineInfo CommandLineInfo::Parse(int argc, const char* const* argv)
{
    CommandLineInfo info;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        const bool flag = !arg.empty() && (arg.front() == '-' || arg.front() == '/');
        if (flag)
            arg.remove_prefix(1);
        info.ParseParam(arg, flag);
    }
    // The foreground switch only adds output: "-f -up" is still a direct login.
    int counted = 0;
    bool up = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-f" || arg == "--foreground")
            continue;
        ++counted;
        up = arg == "-up";
    }
    info.m_bDirectLogin = counted == 1 && up;
    return info;
}

void CommandLineInfo::ParseParam(std::string_view param, bool)
{
    // "run", "install" and "remove" are known words that select nothing: the service is
    // installed and removed from the tray menu.
    if (param == "service")
        m_bServiceMode = true;
}
