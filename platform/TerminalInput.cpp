/*
 * Reads one bounded line from a stream, and on a terminal reads it with echo turned off around a
 * prompt.
 */
#include "platform/TerminalInput.h"

#include <istream>
#include <ostream>
#include <termios.h>

std::optional<std::string> TerminalInput::FirstLine(std::istream& in, std::size_t limit)
{
    std::string line;
    char c;
    while (in.get(c) && c != '\n') {
        // The check comes before the push, so limit 3 accepts "abc" but refuses "abcd". A CR
        // before the break also counts, so "abc\r" fails at limit 3.
        if (line.size() == limit)
            return std::nullopt;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::optional<std::string> TerminalInput::Secret(int fd, std::istream& in, std::ostream& prompt,
                                                 std::size_t limit)
{
    termios saved{};
    // tcgetattr failing means fd is not a terminal, so no prompt is shown.
    if (tcgetattr(fd, &saved) != 0)
        return FirstLine(in, limit);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSANOW, &quiet);
    prompt << "Password: " << std::flush;
    auto line = FirstLine(in, limit);
    tcsetattr(fd, TCSANOW, &saved);
    prompt << '\n';
    return line;
}
