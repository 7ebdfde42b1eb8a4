/*
 * Downloads one URL into a file through libcurl's easy interface. Run makes a handle, SetOptions
 * points the write and progress callbacks at a Transfer, and curl_easy_perform drives them.
 * Transfer opens the temporary file only at the first body bytes, counts every byte against
 * maxBytes and writes the body in whole chunks. After perform, Finish ranks the result (stop, then
 * save failure, then transfer error or cut body, then empty body), writes the last partial chunk
 * and renames the temporary file over the target. Run removes the temporary file on any other
 * outcome than Done, except for a stop with keepPartialOnStop.
 */
#include "net/HttpDownload.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <unistd.h>

namespace {

using Outcome = HttpDownload::Outcome;

// Keeps references to Run's options, path, stop flag and events, so it must not outlive that call;
// m_buffer holds at most one chunk not yet written.
class Transfer
{
public:
    // A chunkBytes of 0 becomes 1, so the fill loop in Take always moves forward.
    Transfer(CURL* curl, const HttpDownload::Options& options, const std::string& path,
             const std::atomic<bool>& stop, const HttpDownload::Events& events)
        : m_curl(curl), m_options(options), m_path(path), m_stop(stop), m_events(events),
          m_chunkBytes(std::max<std::size_t>(options.chunkBytes, 1))
    {
        m_buffer.reserve(m_chunkBytes);
    }

    ~Transfer() { Close(); }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Takes body bytes from libcurl; any return other than bytes ends the transfer.
    std::size_t Take(const char* data, std::size_t bytes)
    {
        if (!m_started && !Start())
            return 0;
        // Subtracting on the right cannot overflow: with maxBytes 100 and 90 received, a 20-byte
        // call is refused and a 10-byte one passes. Returning 0 makes libcurl end the transfer
        // with a write error.
        if (static_cast<std::int64_t>(bytes) > m_options.maxBytes - m_received)
            return 0;
        m_received += static_cast<std::int64_t>(bytes);
        for (std::size_t used = 0; used < bytes;) {
            // Fills up to a whole chunk: with chunkBytes 10240, 10000 buffered and 1000 arriving,
            // 240 complete the chunk, it is written, and 760 start the next.
            const std::size_t take = std::min(m_chunkBytes - m_buffer.size(), bytes - used);
            m_buffer.append(data + used, take);
            used += take;
            if (m_buffer.size() == m_chunkBytes && !Flush())
                return 0;
        }
        return bytes;
    }

    // The announced length is known once the body starts; the file is made only then, so
    // a refused or failed request never creates one.
    bool Start()
    {
        m_started = true;
        curl_off_t length = -1;
        // libcurl gives -1 when the server announced no length, which passes the maxBytes check
        // and lets Complete accept any count.
        curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        m_announced = length;
        // Refused before the file exists, so Finish reports Failed rather than SaveFailed.
        if (length > m_options.maxBytes)
            return false;
        if (m_events.started)
            m_events.started(length);
        if (!Open()) {
            m_saveFailed = true;
            return false;
        }
        return true;
    }

    // Writes the buffered chunk; the stop flag is looked at before every chunk.
    bool Flush()
    {
        // Looked at before the empty check, so a stop also fails the final Flush from Finish,
        // which then reports Stopped.
        if (m_stop.load())
            return false;
        if (m_buffer.empty())
            return true;
        for (std::size_t done = 0; done < m_buffer.size();) {
            const ssize_t n = write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // A zero-byte write counts as a failure, so the loop cannot spin on it.
            if (n <= 0) {
                m_saveFailed = true;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        if (m_events.chunk)
            m_events.chunk(m_buffer.size());
        m_buffer.clear();
        return true;
    }

    bool Close()
    {
        if (m_fd < 0)
            return true;
        const bool ok = close(m_fd) == 0;
        m_fd = -1;
        return ok;
    }

    // Removes the temporary file, if this transfer made one.
    void Discard()
    {
        Close();
        if (!m_temporary.empty())
            unlink(m_temporary.c_str());
        m_temporary.clear();
    }

    bool Rename()
    {
        // Closing first lets a failed close keep the temporary name and report failure; clearing
        // the name means a later Discard leaves the renamed target alone.
        if (!Close() || std::rename(m_temporary.c_str(), m_path.c_str()) != 0)
            return false;
        m_temporary.clear();
        return true;
    }

    bool Started() const { return m_started; }
    bool SaveFailed() const { return m_saveFailed; }
    std::int64_t Received() const { return m_received; }
    // Fewer bytes than announced is a cut transfer whatever libcurl made of it.
    bool Complete() const { return m_announced < 0 || m_received == m_announced; }
    bool Stopped() const { return m_stop.load(); }

private:
    bool Open()
    {
        // Part reuses and truncates "<path>.part"; Unique lets mkostemp pick a fresh suffix.
        if (m_options.temporary == HttpDownload::Temporary::Part) {
            const std::string name = m_path + ".part";
            m_fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (m_fd >= 0)
                m_temporary = name;
        } else {
            std::string name = m_path + ".XXXXXX";
            m_fd = mkostemp(name.data(), O_CLOEXEC);
            if (m_fd >= 0)
                m_temporary = std::move(name);
        }
        return m_fd >= 0;
    }

    CURL* m_curl;
    const HttpDownload::Options& m_options;
    const std::string& m_path;
    const std::atomic<bool>& m_stop;
    const HttpDownload::Events& m_events;
    const std::size_t m_chunkBytes;
    std::string m_buffer;
    std::string m_temporary; // empty until this transfer made the file
    int m_fd = -1;
    bool m_started = false;
    bool m_saveFailed = false;
    std::int64_t m_announced = -1;
    std::int64_t m_received = 0;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user)
{
    return static_cast<Transfer*>(user)->Take(data, size * count);
}

// libcurl calls this about once a second even while nothing arrives, so a stop ends a
// stalled transfer promptly too.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A nonzero return makes perform stop; Finish then reports Stopped because it looks at the
    // flag first.
    return static_cast<Transfer*>(user)->Stopped() ? 1 : 0;
}

Outcome Finish(CURLcode result, Transfer& transfer, const HttpDownload::Options& options,
               const std::atomic<bool>& stop)
{
    // The order matters: a stop hides any error it caused, and a save failure hides the write
    // error that libcurl reports for it.
    if (stop.load())
        return Outcome::Stopped;
    if (transfer.SaveFailed())
        return Outcome::SaveFailed;
    if (result != CURLE_OK || !transfer.Complete())
        return Outcome::Failed;
    if (options.emptyIsFailure && transfer.Received() == 0)
        return Outcome::Failed;
    // Otherwise an empty body is a file too.
    if (!transfer.Started() && !transfer.Start())
        return transfer.SaveFailed() ? Outcome::SaveFailed : Outcome::Failed;
    // Writes the last, partial chunk; a stop set after perform returned still wins here.
    if (!transfer.Flush())
        return stop.load() ? Outcome::Stopped : Outcome::SaveFailed;
    if (!transfer.Rename())
        return Outcome::SaveFailed;
    return Outcome::Done;
}

void SetOptions(CURL* curl, const std::string& url, const HttpDownload::Options& options,
                Transfer& transfer)
{
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Signals belong to the process; this runs on a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Chosen from the starting URL, so an HTTPS download cannot be redirected to plain HTTP.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, HttpDownload::RedirectProtocols(url));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.maxRedirects);
    // HTTP answers of 400 and up make perform fail instead of delivering an error page as the
    // body.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // The server's certificate and its name are checked: libcurl's defaults, set here so
    // that they stay on whatever the library was built with.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.connectTimeoutMs > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
    if (options.totalTimeoutMs > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.totalTimeoutMs);
    if (options.stallSeconds > 0) {
        // Less than 1 byte a second for stallSeconds ends the transfer.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stallSeconds);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Needed for libcurl to call the progress function at all.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
}

} // namespace

const char* HttpDownload::RedirectProtocols(const std::string& url)
{
    constexpr std::string_view kSecure = "https://";
    const bool secure = url.size() >= kSecure.size() &&
                        std::equal(kSecure.begin(), kSecure.end(), url.begin(), [](char a, char b) {
                            return a == std::tolower(static_cast<unsigned char>(b));
                        });
    return secure ? "https" : "http,https";
}

void HttpDownload::GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpDownload::Outcome HttpDownload::Run(const std::string& url, const std::string& path,
                                        const std::atomic<bool>& stop, const Events& events) const
{
    CURL* curl = curl_easy_init();
    // No handle means no Transfer and no file, so nothing needs discarding.
    if (!curl)
        return Outcome::Failed;
    Transfer transfer(curl, m_options, path, stop, events);
    SetOptions(curl, url, m_options, transfer);
    const Outcome outcome = Finish(curl_easy_perform(curl), transfer, m_options, stop);
    curl_easy_cleanup(curl);
    // The temporary file stays under its name for the caller to reuse or remove.
    if (outcome == Outcome::Stopped && m_options.keepPartialOnStop)
        return outcome;
    if (outcome != Outcome::Done)
        transfer.Discard();
    return outcome;
}
