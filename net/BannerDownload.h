#pragma once

#include <atomic>
#include <cstddef>
#include <string>

// Fetches the login banner over HTTP into a file. The bytes go to a temporary file beside
// the target that takes its place only when the whole transfer succeeded, so a broken or
// aborted transfer never leaves half a picture behind for the next run to show.
namespace BannerDownload {

inline constexpr long kConnectTimeoutMs = 5000;
inline constexpr long kTotalTimeoutMs = 20000;
// A banner is a few hundred kilobytes at most; a server sending more is not trusted.
inline constexpr size_t kMaxBytes = 4 * 1024 * 1024;

// True when path now holds the whole file. HTTP errors (400 and up), an empty body and a
// set abort flag (checked while the transfer runs) all give false and leave path as it was.
// HttpDownload::GlobalInit must have run.
bool Fetch(const std::string& url, const std::string& path, const std::atomic<bool>& abort);

} // namespace BannerDownload
