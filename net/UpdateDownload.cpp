#include "net/UpdateDownload.h"

#include "net/HttpDownload.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace {

// What sits beside the client in the program directory.
constexpr std::string_view kClientFiles[] = {"qelclient.dat",      "qelclient.log", "qelclient",
                                             "qelclient-headless", "qelwire",       "qeltestserver",
                                             "login.bmp"};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The letters mkstemp picks from, whatever the locale.
bool IsAlphanumeric(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool AllOf(std::string_view text, bool (*test)(char))
{
    return !text.empty() && std::all_of(text.begin(), text.end(), test);
}

// "<file>.part" is this download's, "<file>.XXXXXX" what mkstemp makes for the settings
// and the banner, "<log>.N" the log's older generations.
bool IsTemporaryOf(std::string_view name, std::string_view file)
{
    if (name.size() <= file.size() + 1 || !name.starts_with(file) || name[file.size()] != '.')
        return false;
    const std::string_view suffix = name.substr(file.size() + 1);
    if (suffix == "part" || (suffix.size() == 6 && AllOf(suffix, IsAlphanumeric)))
        return true;
    return file == "qelclient.log" && AllOf(suffix, IsDigit);
}

bool IsClientFileName(std::string_view name)
{
    return std::any_of(
        std::begin(kClientFiles), std::end(kClientFiles),
        [name](std::string_view file) { return name == file || IsTemporaryOf(name, file); });
}

} // namespace

namespace UpdateDownload {

std::string FileNameFor(const std::string& url)
{
    std::string name = "QelUpdate.exe";
    if (const size_t slash = url.rfind('/'); slash != std::string::npos)
        name = url.substr(slash + 1);
    else if (const size_t backslash = url.rfind('\\'); backslash != std::string::npos)
        name = url.substr(backslash + 1);
    // The server picks the name: it must neither name the directory, hide, nor overwrite
    // the client itself, its settings or its log.
    if (name.empty() || name.starts_with('.') || IsClientFileName(name))
        return {};
    return name;
}

void Run(const std::string& url, const std::string& path, const std::atomic<bool>& stop,
         const Report& report, long stallSeconds, std::int64_t maxBytes)
{
    if (path.empty()) {
        report(SAVE_FAILED, 0);
        return;
    }
    HttpDownload::Options options;
    options.chunkBytes = kChunkBytes;
    options.maxBytes = maxBytes;
    // A server that cannot be reached, or stops sending, would otherwise hold the window
    // for good; an installer of any size keeps coming at more than a byte a second.
    options.connectTimeoutMs = stallSeconds * 1000;
    options.stallSeconds = stallSeconds;
    options.maxRedirects = 10;
    options.temporary = HttpDownload::Temporary::Part;
    options.keepPartialOnStop = true;
    HttpDownload::Events events;
    events.started = [&report](std::int64_t announced) {
        report(DOWNLOAD_STARTED, announced > 0 ? announced : 0);
    };
    events.chunk = [&report](size_t bytes) {
        report(DOWNLOAD_PROGRESS, static_cast<std::int64_t>(bytes));
    };
    switch (HttpDownload(options).Run(url, path, stop, events)) {
    case HttpDownload::Outcome::Done:
        report(DOWNLOAD_DONE, 0);
        break;
    case HttpDownload::Outcome::Failed:
        report(DOWNLOAD_FAILED, 0);
        break;
    case HttpDownload::Outcome::SaveFailed:
        report(SAVE_FAILED, 0);
        break;
    case HttpDownload::Outcome::Stopped:
        // A stop reports nothing.
        break;
    }
}

} // namespace UpdateDownload
