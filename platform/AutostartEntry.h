#pragma once

#include <string>

// The desktop's start at login: an XDG autostart entry, "qelclient.desktop" in
// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart), that runs this executable.
class AutostartEntry
{
public:
    // Empty when neither XDG_CONFIG_HOME (absolute) nor HOME tells where it goes.
    static std::string Path();
    static bool Exists();
    // Writes the entry atomically, making its folder when needed.
    static bool Install(const std::string& executable, bool directLogin);
    // True when no entry is left.
    static bool Remove();
    // Brings an existing entry in step with the command line; harmless when none exists.
    static bool Refresh(const std::string& executable, bool directLogin);

    static std::string Contents(const std::string& executable, bool directLogin);
    // One argument of an Exec line: quoted, escaped as a quoted argument, then as a
    // string value.
    static std::string ExecArgument(const std::string& argument);
};
