#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// One HTTP(S) download into a file, on the caller's (worker) thread: the only user of
// libcurl, which is loaded when the first download starts (LazyCurl.cpp). The body goes to
// a temporary file beside the target, in chunks, and takes the target's place only once
// the whole body is there, so a failed transfer never leaves half a file behind.
class HttpDownload
{
public:
    enum class Outcome
    {
        Done,       // the whole body is at the target path
        Failed,     // no answer, an HTTP error, a cut or oversized body; nothing left
        SaveFailed, // the temporary file could not be made, written or renamed; nothing left
        Stopped     // the stop flag was set; see Options::keepPartialOnStop
    };

    enum class Temporary
    {
        Unique, // "<path>.XXXXXX", made by mkstemp (mode 0600)
        Part    // "<path>.part", truncated if it is there
    };

    struct Options
    {
        std::size_t chunkBytes = 10240;
        // A body longer than this, announced or received, is a failed download.
        std::int64_t maxBytes = 0;
        long connectTimeoutMs = 0; // 0: libcurl's own
        long totalTimeoutMs = 0;   // 0: none
        // Less than a byte a second for this long is a dead transfer; 0: never.
        long stallSeconds = 0;
        // 0: a redirect is not followed (its own answer is the body).
        long maxRedirects = 0;
        bool emptyIsFailure = false;
        Temporary temporary = Temporary::Unique;
        // On a stop, what was written so far stays under the temporary name.
        bool keepPartialOnStop = false;
    };

    struct Events
    {
        // The body begins (the file is opened then): the announced length, -1 for none.
        std::function<void(std::int64_t announced)> started;
        // A chunk was written: its size (a whole chunk, but for the last one).
        std::function<void(std::size_t bytes)> chunk;
    };

    // Where redirects may lead: a download that began over HTTPS stays on HTTPS.
    static const char* RedirectProtocols(const std::string& url);

    // Once per process, on the user-interface thread, before the first worker starts.
    static void GlobalInit();

    explicit HttpDownload(const Options& options) : m_options(options) {}

    // The stop flag is looked at before each chunk is written and while the transfer
    // waits, so a stalled transfer ends promptly too.
    Outcome Run(const std::string& url, const std::string& path, const std::atomic<bool>& stop,
                const Events& events = {}) const;

private:
    Options m_options;
};
