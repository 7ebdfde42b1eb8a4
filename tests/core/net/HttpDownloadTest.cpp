// The one HTTP download, against a small HTTP server on loopback, into a temporary
// directory.
#include "net/HttpDownload.h"
#include "tests/support/PlainHttpServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <dirent.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Outcome = HttpDownload::Outcome;
using Temporary = HttpDownload::Temporary;
using test::PlainHttpServer;

// Every expected chunk list comes from this size. For example, a 3005-byte body should arrive as
// 1000, 1000, 1000 and then 5 bytes, and kTemporaries makes each case run once per temporary-file
// kind.
constexpr size_t kChunk = 1000;
constexpr Temporary kTemporaries[] = {Temporary::Unique, Temporary::Part};

// Pseudo-random bytes, so that a chunk missing or out of place shows in a comparison.
std::string Payload(size_t size)
{
    // A 32-bit xorshift (shifts 13, 17, 5) from a fixed seed, keeping the low byte of each step.
    // Every call restarts from the same seed, so Payload(n) is a prefix of Payload(m) for n < m,
    // and body.substr(0, k) always matches what a shorter call would give.
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xff);
    }
    return bytes;
}

// Names are sorted so the comparisons against fixed vectors do not depend on readdir order. A
// directory that cannot be opened yields an empty list rather than an error.
std::vector<std::string> FilesIn(const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The body "moved" is exactly the 5 bytes that Content-Length announces. When a redirect is not
// followed, this body becomes the saved file and the announced size is 5.
std::string Redirect(const std::string& location)
{
    return "HTTP/1.1 302 Found\r\nLocation: " + location +
           "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved";
}

class HttpDownloadTest : public ::testing::Test
{
protected:
    // GlobalInit runs in each fixture's constructor, so it comes before any Run in that test.
    HttpDownloadTest() { HttpDownload::GlobalInit(); }

    std::string Target() const { return m_dir.File("file.bin"); }
    std::vector<std::string> Files() const { return FilesIn(m_dir.Path()); }

    // 1 << 20 is a 1,048,576-byte cap, far above every payload here. Cases that test the cap
    // override maxBytes after calling this.
    static HttpDownload::Options Options(Temporary temporary)
    {
        HttpDownload::Options options;
        options.chunkBytes = kChunk;
        options.maxBytes = 1 << 20;
        options.connectTimeoutMs = 5000;
        options.totalTimeoutMs = 20000;
        options.maxRedirects = 3;
        options.temporary = temporary;
        return options;
    }

    // Runs a download into Target(), noting its events; stopAfter sets the stop flag once
    // that many chunks are written.
    Outcome Run(const HttpDownload::Options& options, const std::string& url, size_t stopAfter = 0)
    {
        // The tests call Run many times in loops, so the recorded events and the stop flag are
        // reset each time.
        m_started.clear();
        m_chunks.clear();
        m_stop = false;
        HttpDownload::Events events;
        events.started = [this](std::int64_t announced) { m_started.push_back(announced); };
        // The stop flag is set when the count of chunks reaches stopAfter. With the default of 0,
        // the count is at least 1 after the push and never equals 0, so the stop is never set.
        events.chunk = [this, stopAfter](size_t bytes) {
            m_chunks.push_back(bytes);
            if (m_chunks.size() == stopAfter)
                m_stop = true;
        };
        // A fresh HttpDownload is built for each run. Its callbacks write into this fixture's
        // vectors, so they are read only after Run returns.
        return HttpDownload(options).Run(url, Target(), m_stop, events);
    }

    test::TempDir m_dir;
    PlainHttpServer m_server;
    // Atomic because Run gets this flag along with the callbacks, and the chunk callback sets it
    // while the transfer is in progress.
    std::atomic<bool> m_stop{false};
    std::vector<std::int64_t> m_started;
    std::vector<size_t> m_chunks;
};

// An empty response means the case is reached through the /r1 redirect chain instead of a /case
// route. An announced value of -1 means the server gave no length (chunked, or HTTP/1.0 ended by
// closing).
struct WholeCase
{
    const char* name;
    std::string response;
    std::string body;
    std::int64_t announced;
    std::int64_t maxBytes;
    long maxRedirects;
};

TEST_F(HttpDownloadTest, wholeBodyIsRenamedIntoPlace)
{
    // 3 * 1000 + 5 = 3005 bytes, so the last chunk is a short one.
    const std::string body = Payload(3 * kChunk + 5);
    const std::int64_t size = static_cast<std::int64_t>(body.size());
    const WholeCase cases[] = {
        {"length", PlainHttpServer::Response("200 OK", body), body, size, 1 << 20, 3},
        {"chunked", PlainHttpServer::Chunked(body), body, -1, 1 << 20, 3},
        {"no length, closed", "HTTP/1.0 200 OK\r\n\r\n" + body, body, -1, 1 << 20, 3},
        {"exactly the cap", PlainHttpServer::Response("200 OK", body), body, size, size, 3},
        {"unannounced, exactly the cap", PlainHttpServer::Chunked(body), body, -1, size, 3},
        {"empty", PlainHttpServer::Response("200 OK", ""), "", 0, 1 << 20, 3},
        {"redirected", "", body, size, 1 << 20, 3},
        {"redirect not followed", "", "moved", 5, 1 << 20, 0},
    };
    m_server.Route("/file", PlainHttpServer::Response("200 OK", body));
    // /r1 to /r2 to /r3 to /file takes three redirects, exactly the maxRedirects of 3 in the
    // "redirected" case. With maxRedirects 0, the first 302 is saved as it stands.
    m_server.Route("/r1", Redirect("/r2"));
    m_server.Route("/r2", Redirect("/r3"));
    m_server.Route("/r3", Redirect("/file"));
    for (const WholeCase& c : cases) {
        for (const Temporary temporary : kTemporaries) {
            SCOPED_TRACE(std::string(c.name) +
                         (temporary == Temporary::Part ? " (.part)" : " (unique)"));
            // An existing target with other contents shows that a completed download replaces it.
            test::WriteFile(Target(), "old");
            const bool redirected = c.response.empty();
            if (!redirected)
                m_server.Route("/case", c.response);
            HttpDownload::Options options = Options(temporary);
            options.maxBytes = c.maxBytes;
            options.maxRedirects = c.maxRedirects;

            EXPECT_EQ(Run(options, m_server.Url(redirected ? "/r1" : "/case")), Outcome::Done);
            EXPECT_EQ(test::ReadFile(Target()), c.body);
            // Only the target remains, so neither the unique temporary nor the .part file is left
            // beside it.
            EXPECT_EQ(Files(), std::vector<std::string>{"file.bin"});
            EXPECT_EQ(m_started, std::vector<std::int64_t>{c.announced});
            std::vector<size_t> chunks;
            // Mirrors the expected splitting. For 3005 bytes, left goes 3005, 2005, 1005, 5, 0,
            // pushing 1000, 1000, 1000, 5. An empty body pushes nothing.
            for (size_t left = c.body.size(); left > 0; left -= std::min(left, kChunk))
                chunks.push_back(std::min(left, kChunk));
            EXPECT_EQ(m_chunks, chunks);
        }
    }
}

struct FailedCase
{
    const char* name;
    std::string path;
    std::string response;
    std::int64_t maxBytes;
    bool emptyIsFailure;
};

TEST_F(HttpDownloadTest, failedTransferLeavesNothing)
{
    // 2001 bytes against a cap of 2000, so every over-the-cap case is off by a single byte.
    const std::string body = Payload(2 * kChunk + 1);
    const std::int64_t cap = 2 * kChunk;
    // A separate temporary directory, so the local file is not inside the directory whose contents
    // are compared.
    test::TempDir elsewhere;
    const std::string local = elsewhere.File("local");
    test::WriteFile(local, body);
    const std::int64_t big = 1 << 20;
    const FailedCase cases[] = {
        {"cut before the announced length", "/case",
         PlainHttpServer::Response("200 OK", body, 3 * kChunk), big, false},
        {"chunks cut", "/case", PlainHttpServer::Chunked(body, false), big, false},
        {"not found", "/nothing", "", big, false},
        {"server error", "/case", PlainHttpServer::Response("500 Internal Server Error", "x"), big,
         false},
        {"announced over the cap", "/case", PlainHttpServer::Response("200 OK", body), cap, false},
        {"received over the cap", "/case", "HTTP/1.0 200 OK\r\n\r\n" + body, cap, false},
        {"chunked over the cap", "/case", PlainHttpServer::Chunked(body), cap, false},
        {"empty, where that fails", "/case", PlainHttpServer::Response("200 OK", ""), big, true},
        {"too many redirects", "/case", Redirect("/case"), big, false},
        {"redirected to a local file", "/case", Redirect("file://" + local), big, false},
        {"a local file", "file://" + local, "", big, false},
        {"another protocol", "ftp://127.0.0.1:1/file", "", big, false},
    };
    // Routes are only replaced, never removed. Cases with an empty response (the not-found path
    // and the non-HTTP URLs) never request /case, so a stale /case route does not matter to them.
    for (const FailedCase& c : cases) {
        for (const Temporary temporary : kTemporaries) {
            SCOPED_TRACE(std::string(c.name) +
                         (temporary == Temporary::Part ? " (.part)" : " (unique)"));
            test::WriteFile(Target(), "old");
            if (!c.response.empty())
                m_server.Route("/case", c.response);
            HttpDownload::Options options = Options(temporary);
            options.maxBytes = c.maxBytes;
            options.emptyIsFailure = c.emptyIsFailure;
            const std::string url = c.path.starts_with("/") ? m_server.Url(c.path) : c.path;

            EXPECT_EQ(Run(options, url), Outcome::Failed);
            // A failure leaves the earlier target unchanged and no temporary beside it.
            EXPECT_EQ(test::ReadFile(Target()), "old");
            EXPECT_EQ(Files(), std::vector<std::string>{"file.bin"});
        }
    }
}

TEST_F(HttpDownloadTest, anUnwritableDirectoryIsASaveFailure)
{
    m_server.Route("/file", PlainHttpServer::Response("200 OK", Payload(10)));
    for (const Temporary temporary : kTemporaries) {
        // The target sits in a subdirectory that does not exist, so the body arrives but cannot be
        // saved.
        EXPECT_EQ(HttpDownload(Options(temporary))
                      .Run(m_server.Url("/file"), m_dir.File("missing/file.bin"), m_stop),
                  Outcome::SaveFailed);
        EXPECT_EQ(Files(), std::vector<std::string>{});
    }
    // One request per pass, so the server was reached both times before the save failed.
    EXPECT_EQ(m_server.Requests().size(), 2u);
}

struct StopCase
{
    const char* name;
    // The first `sent` bytes go out with the announced full length, and the rest waits until
    // Release. With 3100 bytes sent and a stop after 1 chunk, more data is ready when the stop is
    // set. With 2000 bytes sent and a stop after 2 chunks, nothing more arrives.
    size_t sent; // bytes of the body sent before the server holds
    size_t stopAfter;
};

TEST_F(HttpDownloadTest, stopEndsTheTransferBetweenChunks)
{
    const std::string body = Payload(10 * kChunk);
    const StopCase cases[] = {
        // More is there: the next chunk must not be written.
        {"data still coming", 3 * kChunk + 100, 1},
        // Nothing more comes: only the wait can see the stop.
        {"stalled", 2 * kChunk, 2},
    };
    for (const StopCase& c : cases) {
        for (const bool keep : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (keep ? " (kept)" : " (dropped)"));
            test::WriteFile(Target(), "old");
            // The third argument is the full 10000-byte size, so the transfer cannot end early.
            m_server.Hold("/held",
                          PlainHttpServer::Response("200 OK", body.substr(0, c.sent), body.size()),
                          body.substr(c.sent));
            HttpDownload::Options options = Options(Temporary::Part);
            options.keepPartialOnStop = keep;
            // Nothing else ends the transfer: no time-outs, and the rest of the body is sent
            // only when the stop went unseen for long.
            options.totalTimeoutMs = 0;
            options.stallSeconds = 0;
            std::mutex mutex;
            std::condition_variable ended;
            bool done = false;
            bool unseen = false;
            // A watchdog: if Run has not returned within 30 seconds, it records that the stop went
            // unseen and releases the held rest, so the transfer ends rather than hanging the
            // test.
            std::thread guard([&] {
                std::unique_lock lock(mutex);
                if (!ended.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
                    unseen = true;
                    m_server.Release();
                }
            });

            const Outcome outcome = Run(options, m_server.Url("/held"), c.stopAfter);
            {
                // done is set under the mutex before notifying, so the guard's predicate cannot
                // miss it. The guard is joined before `unseen` is read.
                const std::lock_guard lock(mutex);
                done = true;
            }
            ended.notify_one();
            guard.join();
            EXPECT_FALSE(unseen) << "the stop was not seen while the transfer waited";
            EXPECT_EQ(outcome, Outcome::Stopped);
            // Exactly stopAfter full chunks were written. In the first case, 3100 bytes were on
            // hand, yet only 1 chunk was written.
            EXPECT_EQ(m_chunks, std::vector<size_t>(c.stopAfter, kChunk));
            EXPECT_EQ(test::ReadFile(Target()), "old");
            if (keep) {
                EXPECT_EQ(Files(), (std::vector<std::string>{"file.bin", "file.bin.part"}));
                // With the stop after 2 chunks, the kept .part holds the first 2000 bytes of the
                // body.
                EXPECT_EQ(test::ReadFile(Target() + ".part"), body.substr(0, c.stopAfter * kChunk));
            } else {
                EXPECT_EQ(Files(), std::vector<std::string>{"file.bin"});
            }
            // Releases the held rest and removes any kept .part so the next pass starts clean.
            // unlink's result is ignored, since no .part exists when it was dropped.
            m_server.Release();
            unlink((Target() + ".part").c_str());
        }
    }
}

// An offer over HTTPS must not be moved to plain HTTP by a redirect on the way.
TEST(HttpDownloadRedirects, AnHttpsDownloadIsRedirectedOnlyToHttps)
{
    // Only a URL whose scheme is https, in any letter case, limits redirects to https. Anything
    // else, including "httpsx" and the empty string, allows both http and https.
    const struct
    {
        const char* url;
        const char* protocols;
    } cases[] = {
        {"https://www.varnek.example/qel.deb", "https"},
        {"HTTPS://www.varnek.example/qel.deb", "https"},
        {"http://www.varnek.example/qel.deb", "http,https"},
        {"httpsx", "http,https"},
        {"", "http,https"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(HttpDownload::RedirectProtocols(c.url), c.protocols) << c.url;
}

} // namespace
