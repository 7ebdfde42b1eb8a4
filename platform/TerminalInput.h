#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

// Lines typed by a person: the first line of a stream, and a secret read from a terminal
// without echo.
class TerminalInput
{
public:
    // The first line, at most limit bytes, without its line break (nor a CR before it);
    // nothing when it is longer.
    static std::optional<std::string> FirstLine(std::istream& in, std::size_t limit);

    // With fd a terminal: the echo goes off before the prompt shows, so that nothing typed
    // after it is shown or lost, and comes back on whatever is read. Otherwise the first
    // line of in, without a prompt.
    static std::optional<std::string> Secret(int fd, std::istream& in, std::ostream& prompt,
                                             std::size_t limit);
};
