#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Checks passwords against their Argon2id hashes on a thread of its own: one check takes
// tens of milliseconds, which the loop thread must spend on heartbeats instead. Finished
// checks come back through an eventfd that the loop polls.
class PasswordVerifier
{
public:
    struct Job
    {
        std::uint64_t id = 0;
        std::string hash; // empty: no such account, checked against a stand-in all the same
        std::string password;
        bool ok = false;
    };

    explicit PasswordVerifier(size_t maxWaiting);
    ~PasswordVerifier();
    PasswordVerifier(const PasswordVerifier&) = delete;
    PasswordVerifier& operator=(const PasswordVerifier&) = delete;

    bool Start(std::string& error);
    // Readable when finished jobs wait in TakeDone.
    int Fd() const { return m_fd; }
    // False when maxWaiting jobs are queued or running already.
    bool Submit(Job job);
    std::vector<Job> TakeDone();
    size_t Waiting() const;

    // The check itself, also for callers without a thread. An empty hash is checked
    // against a stand-in, so that the time does not tell which accounts exist.
    static bool Verify(const std::string& hash, const std::string& password);

private:
    void Work();

    const size_t m_maxWaiting;
    int m_fd = -1;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    std::vector<Job> m_done;
    size_t m_running = 0;
    bool m_stop = false;
    std::thread m_thread;
};
