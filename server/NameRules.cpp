/*
 * Checks and normalises text from users by length limits, byte ranges and fixed formats. The
 * file-local helpers HasControlCharacter and IsLabel are shared by these checks.
 */
#include "server/NameRules.h"

namespace {

constexpr size_t kMaxName = 255;
constexpr size_t kMaxDomain = 253;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxUrl = 2048;

// Counts bytes 0x00 to 0x1f and DEL. Bytes of 0x80 and above count as ordinary, so UTF-8 text
// passes.
bool HasControlCharacter(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Accepts only lowercase letters, digits and hyphens, so callers lowercase first. A label may not
// start or end with a hyphen.
bool IsLabel(const std::string& label)
{
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-')
        return false;
    for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

} // namespace

bool NameRules::IsAccountName(const std::string& name)
{
    return !name.empty() && name.size() <= kMaxName && !HasControlCharacter(name);
}

bool NameRules::IsPassword(const std::string& password)
{
    return !password.empty() && password.size() <= kMaxName && !HasControlCharacter(password);
}

std::optional<std::string> NameRules::NormalDomain(const std::string& name)
{
    std::string lower = name;
    // Only one trailing dot is removed, so "a.." leaves "a.", whose empty last label then fails.
    if (!lower.empty() && lower.back() == '.')
        lower.pop_back();
    if (lower.empty() || lower.size() > kMaxDomain)
        return std::nullopt;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    size_t start = 0;
    while (true) {
        const size_t dot = lower.find('.', start);
        // With dot at npos, substr takes the rest of the string. An empty label, as in ".a" or
        // "a..b", fails IsLabel.
        if (!IsLabel(lower.substr(start, dot == std::string::npos ? dot : dot - start)))
            return std::nullopt;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return lower;
}

bool NameRules::IsDate(const std::string& text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9')
            return false;
    // stoi cannot throw here, since every position was checked to be a digit.
    const int year = std::stoi(text.substr(0, 4));
    const int month = std::stoi(text.substr(5, 2));
    const int day = std::stoi(text.substr(8, 2));
    if (month < 1 || month > 12 || day < 1)
        return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2000 is a leap year and 1900 is not, so "1900-02-29" is rejected.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= last;
}

bool NameRules::IsUrl(const std::string& text)
{
    if (text.size() > kMaxUrl || HasControlCharacter(text) || text.find(' ') != std::string::npos)
        return false;
    for (const char* scheme : {"http://", "https://"}) {
        const std::string prefix(scheme);
        if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}
