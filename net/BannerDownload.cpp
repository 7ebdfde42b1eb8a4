#include "net/BannerDownload.h"

#include "net/HttpDownload.h"

namespace BannerDownload {

bool Fetch(const std::string& url, const std::string& path, const std::atomic<bool>& abort)
{
    HttpDownload::Options options;
    options.maxBytes = static_cast<std::int64_t>(kMaxBytes);
    options.connectTimeoutMs = kConnectTimeoutMs;
    options.totalTimeoutMs = kTotalTimeoutMs;
    options.emptyIsFailure = true;
    // Unique names, so that two dialogs never write the same temporary file.
    options.temporary = HttpDownload::Temporary::Unique;
    return HttpDownload(options).Run(url, path, abort) == HttpDownload::Outcome::Done;
}

} // namespace BannerDownload
