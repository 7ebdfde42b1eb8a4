#pragma once

#include <QString>
#include <string>

// The texts that the core (which links no Qt) hands to the windows, in the windows'
// language. The core keeps its Chinese: the same texts go to the log file unchanged.
class CoreText
{
public:
    // A message, a state or a notice of the core, translated when known; anything
    // else (an address, a server's text) comes back as it is.
    static QString Translate(const std::string& text);
    // A packet monitor line: only its labels are translated.
    static QString PacketLine(const std::string& line);
};
