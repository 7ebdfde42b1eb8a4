#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Fetches the installer of a new version for the upgrade window, on the caller's (worker)
// thread, and tells how it goes through a report callback.
namespace UpdateDownload {

// The report codes, as the upgrade window understands them.
enum Code
{
    DOWNLOAD_FAILED = 0,
    DOWNLOAD_STARTED = 1, // value: the announced length, 0 when there is none
    SAVE_FAILED = 2,
    DOWNLOAD_PROGRESS = 3, // value: the bytes of the chunk just written
    DOWNLOAD_DONE = 4
};

inline constexpr size_t kChunkBytes = 10240;
// Less than a byte a second for this long is a dead transfer.
inline constexpr long kDefaultStallSeconds = 30;
// The largest body taken. The largest plausible installer is far below it; the cap keeps an
// endless body from filling the disk that holds the settings and the log.
inline constexpr std::int64_t kDefaultMaxBytes = std::int64_t{512} * 1024 * 1024;

using Report = std::function<void(int code, std::int64_t value)>;

// The name the file at url is saved under: the part after the last "/", or after the last
// "\" when there is no "/", or "QelUpdate.exe" when there is neither. Empty when that
// name must not be written: "", ".", "..", a hidden name, or one of the client's own files.
std::string FileNameFor(const std::string& url);

// The bytes go to "<path>.part" and take path's place only once the whole body is there;
// a failed transfer leaves nothing behind. A set stop flag ends the transfer promptly and
// reports nothing more; what was written so far stays in "<path>.part". An empty path
// reports SAVE_FAILED at once. A body longer than maxBytes, announced or received, is a
// failed download.
void Run(const std::string& url, const std::string& path, const std::atomic<bool>& stop,
         const Report& report, long stallSeconds = kDefaultStallSeconds,
         std::int64_t maxBytes = kDefaultMaxBytes);

} // namespace UpdateDownload
