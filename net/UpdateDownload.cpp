#include "net/UpdateDownload.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <curl/curl.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

class Transfer
{
public:
    Transfer(CURL* curl, std::string temporary, const std::atomic<bool>& stop,
             const UpdateDownload::Report& report, std::int64_t maxBytes)
        : m_curl(curl), m_temporary(std::move(temporary)), m_stop(stop), m_report(report),
          m_maxBytes(maxBytes)
    {
        m_buffer.reserve(UpdateDownload::kChunkBytes);
    }

    ~Transfer() { Close(); }

    // Takes body bytes from libcurl; any return other than bytes ends the transfer.
    size_t Take(const char* data, size_t bytes)
    {
        if (!m_started && !Start())
            return 0;
        if (static_cast<std::int64_t>(bytes) > m_maxBytes - m_received)
            return 0;
        m_received += static_cast<std::int64_t>(bytes);
        for (size_t used = 0; used < bytes;) {
            const size_t take =
                std::min(UpdateDownload::kChunkBytes - m_buffer.size(), bytes - used);
            m_buffer.append(data + used, take);
            used += take;
            if (m_buffer.size() == UpdateDownload::kChunkBytes && !Flush())
                return 0;
        }
        return bytes;
    }

    // The announced length is known once the body starts; the file is opened only then,
    // so a refused or failed request never creates one.
    bool Start()
    {
        m_started = true;
        curl_off_t length = -1;
        curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        m_announced = length;
        if (length > m_maxBytes)
            return false;
        m_report(UpdateDownload::DOWNLOAD_STARTED, length > 0 ? length : 0);
        m_fd = open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_fd < 0)
            m_saveFailed = true;
        return m_fd >= 0;
    }

    // Writes the buffered chunk; the stop flag is looked at before every chunk.
    bool Flush()
    {
        if (m_stop.load())
            return false;
        if (m_buffer.empty())
            return true;
        for (size_t done = 0; done < m_buffer.size();) {
            const ssize_t n = write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_saveFailed = true;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        m_report(UpdateDownload::DOWNLOAD_PROGRESS, static_cast<std::int64_t>(m_buffer.size()));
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

    void Discard()
    {
        Close();
        if (m_started)
            unlink(m_temporary.c_str());
    }

    bool Started() const { return m_started; }
    bool SaveFailed() const { return m_saveFailed; }
    // Fewer bytes than announced is a cut transfer whatever libcurl made of it.
    bool Complete() const { return m_announced < 0 || m_received == m_announced; }
    bool Stopped() const { return m_stop.load(); }

private:
    CURL* m_curl;
    const std::string m_temporary;
    const std::atomic<bool>& m_stop;
    const UpdateDownload::Report& m_report;
    const std::int64_t m_maxBytes;
    std::string m_buffer;
    int m_fd = -1;
    bool m_started = false;
    bool m_saveFailed = false;
    std::int64_t m_announced = -1;
    std::int64_t m_received = 0;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user)
{
    return static_cast<Transfer*>(user)->Take(data, size * count);
}

// libcurl calls this about once a second even while nothing arrives, so a stop ends a
// stalled transfer promptly too.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Transfer*>(user)->Stopped() ? 1 : 0;
}

// What came of a transfer: a report code, or kStopped for none.
constexpr int kStopped = -1;

int Finish(CURLcode result, Transfer& transfer, const std::string& temporary,
           const std::string& path, const std::atomic<bool>& stop)
{
    if (stop.load())
        return kStopped;
    if (transfer.SaveFailed())
        return UpdateDownload::SAVE_FAILED;
    if (result != CURLE_OK || !transfer.Complete())
        return UpdateDownload::DOWNLOAD_FAILED;
    // An empty body is a file too.
    if (!transfer.Started() && !transfer.Start())
        return UpdateDownload::SAVE_FAILED;
    if (!transfer.Flush())
        return stop.load() ? kStopped : UpdateDownload::SAVE_FAILED;
    if (!transfer.Close() || std::rename(temporary.c_str(), path.c_str()) != 0)
        return UpdateDownload::SAVE_FAILED;
    return UpdateDownload::DOWNLOAD_DONE;
}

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
    CURL* curl = curl_easy_init();
    if (!curl) {
        report(DOWNLOAD_FAILED, 0);
        return;
    }
    const std::string temporary = path + ".part";
    Transfer transfer(curl, temporary, stop, report, maxBytes);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Signals belong to the process; this runs on a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // A server that cannot be reached, or stops sending, would otherwise hold the window
    // for good; an installer of any size keeps coming at more than a byte a second.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, stallSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    const int outcome = Finish(curl_easy_perform(curl), transfer, temporary, path, stop);
    curl_easy_cleanup(curl);
    // A stop reports nothing and keeps what was written so far.
    if (outcome == kStopped)
        return;
    if (outcome != DOWNLOAD_DONE)
        transfer.Discard();
    report(outcome, 0);
}

} // namespace UpdateDownload
