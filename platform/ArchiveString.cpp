/*
 * Builds the length-prefixed string that the Windows client's files hold, then writes it through
 * the atomic replacement, so a reader sees either the old file or the new one.
 */
#include "platform/ArchiveString.h"

#include "platform/AtomicFile.h"
#include "platform/WireText.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

void AppendLittleEndian(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace

std::optional<std::string> ArchiveString(std::string_view bytes)
{
    const std::uint64_t n = bytes.size();
    if (n > 0xFFFFFFFFu)
        return std::nullopt;
    std::string out;
    out.reserve(bytes.size() + 7);
    // Example: 300 bytes is at least 0xFF and below 0xFFFE, so the prefix is FF 2C 01. 254 bytes
    // takes the single byte FE.
    if (n < 0xFF) {
        out.push_back(static_cast<char>(n));
    } else if (n < 0xFFFE) {
        out.push_back('\xFF');
        AppendLittleEndian(out, n, 2);
    } else {
        out.push_back('\xFF');
        AppendLittleEndian(out, 0xFFFF, 2);
        AppendLittleEndian(out, n, 4);
    }
    out.append(bytes);
    return out;
}

bool SaveArchiveText(const std::string& path, std::string_view utf8Text, std::string& error)
{
    const std::optional<std::string> data = ArchiveString(Utf8ToGbk(utf8Text));
    if (!data) {
        error = "text too long for one file";
        return false;
    }
    // Cleared so that a failure which sets no errno reports "write failed" rather than a stale
    // reason.
    errno = 0;
    if (!ReplaceFileAtomically(path, *data, 0644)) {
        error = errno ? std::strerror(errno) : "write failed";
        return false;
    }
    return true;
}
