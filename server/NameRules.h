#pragma once

#include <optional>
#include <string>

// What qeld accepts as an account name, a domain, a date and an offer's link; input from
// the command line and the client is checked here before it reaches the database.
class NameRules
{
public:
    // 1 to 255 bytes without control characters, as the client allows.
    static bool IsAccountName(const std::string& name);
    // The domain in lower case without a trailing dot, when every label is a DNS label.
    static std::optional<std::string> NormalDomain(const std::string& name);
    // "YYYY-MM-DD" naming a real day.
    static bool IsDate(const std::string& text);
    // An http or https link without spaces or control characters.
    static bool IsUrl(const std::string& text);
    // 1 to 255 bytes without control characters.
    static bool IsPassword(const std::string& password);
};
