/*
 * Verifies password hashes on one worker thread and hands the results back through an eventfd the
 * owner can poll. Submit queues a job under m_lock. Work runs Verify outside the lock, moves the
 * job to m_done and adds one to the eventfd counter. TakeDone clears the counter and takes every
 * finished job. Start must succeed before queued jobs are worked or m_fd is read.
 */
#include "server/PasswordVerifier.h"

#include <cerrno>
#include <cstring>
#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

PasswordVerifier::PasswordVerifier(size_t maxWaiting) : m_maxWaiting(maxWaiting) {}

// Jobs still queued when the thread stops are never verified; their passwords are wiped here.
PasswordVerifier::~PasswordVerifier()
{
    {
        std::lock_guard guard(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    for (Job& job : m_queue)
        sodium_memzero(job.password.data(), job.password.size());
    if (m_fd >= 0)
        close(m_fd);
}

bool PasswordVerifier::Start(std::string& error)
{
    if (sodium_init() < 0) {
        error = "libsodium cannot start";
        return false;
    }
    m_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    m_thread = std::thread([this] { Work(); });
    return true;
}

bool PasswordVerifier::Submit(Job job)
{
    {
        std::lock_guard guard(m_lock);
        // The limit counts queued and running jobs but not finished ones. A rejected job's
        // password is wiped before it is dropped.
        if (m_queue.size() + m_running >= m_maxWaiting) {
            sodium_memzero(job.password.data(), job.password.size());
            return false;
        }
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

std::vector<PasswordVerifier::Job> PasswordVerifier::TakeDone()
{
    std::uint64_t count;
    // The nonblocking read only resets the counter; m_done is taken whether or not it succeeds.
    [[maybe_unused]] const ssize_t n = read(m_fd, &count, sizeof count);
    std::lock_guard guard(m_lock);
    return std::exchange(m_done, {});
}

size_t PasswordVerifier::Waiting() const
{
    std::lock_guard guard(m_lock);
    return m_queue.size() + m_running + m_done.size();
}

bool PasswordVerifier::Verify(const std::string& hash, const std::string& password)
{
    // An empty hash is checked against a fixed hash built once, so an unknown account costs about
    // as much time as a real check.
    if (hash.empty()) {
        static const std::string standIn = [] {
            char text[crypto_pwhash_STRBYTES] = {};
            const char password[] = "no such account";
            if (sodium_init() < 0 || crypto_pwhash_str(text, password, sizeof password - 1,
                                                       crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                                       crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
                return std::string();
            return std::string(text);
        }();
        if (!standIn.empty())
            (void)!crypto_pwhash_str_verify(standIn.c_str(), password.data(), password.size());
        return false;
    }
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void PasswordVerifier::Work()
{
    std::unique_lock guard(m_lock);
    for (;;) {
        // Stop is tested before the queue, so jobs still waiting are abandoned on shutdown.
        m_wake.wait(guard, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        Job job = std::move(m_queue.front());
        m_queue.pop_front();
        // m_running keeps the job counted against Submit's limit while it runs outside the lock.
        ++m_running;
        guard.unlock();
        job.ok = Verify(job.hash, job.password);
        sodium_memzero(job.password.data(), job.password.size());
        guard.lock();
        --m_running;
        m_done.push_back(std::move(job));
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(m_fd, &one, sizeof one);
    }
}
