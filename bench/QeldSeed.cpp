// Fills a state directory for bench/qeld-bench (a plain program):
//   qeld-seed DIR COUNT ZONE [WORKERS]
// adds accounts bench0 … bench<COUNT-1>, password "pw-" and the name, each with the domain
// host<i>.ZONE. Argon2id takes tens of milliseconds per account, so workers (default: one
// per core) hash in parallel, each with its own connection; SQLite serialises the writes.
// Accounts that exist already are kept, so an interrupted run can be resumed.
#include "server/SqliteStore.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: qeld-seed DIR COUNT ZONE [WORKERS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int count = std::atoi(argv[2]);
    const std::string zone = argv[3];
    int workers =
        argc == 5 ? std::atoi(argv[4]) : static_cast<int>(std::thread::hardware_concurrency());
    if (count <= 0 || workers <= 0) {
        std::fprintf(stderr, "qeld-seed: COUNT and WORKERS are positive numbers\n");
        return 2;
    }
    std::string error;
    // Made once here, so that the workers do not race to create the schema.
    if (!SqliteStore::Open(dir, error)) {
        std::fprintf(stderr, "qeld-seed: %s\n", error.c_str());
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> next{0};
    std::atomic<int> added{0};
    std::atomic<bool> failed{false};
    std::mutex print;
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            std::string why;
            const auto store = SqliteStore::Open(dir, why);
            if (!store) {
                std::lock_guard lock(print);
                std::fprintf(stderr, "qeld-seed: %s\n", why.c_str());
                failed = true;
                return;
            }
            const auto list = store->Accounts();
            const std::unordered_set<std::string> known(list.begin(), list.end());
            for (int i = next++; i < count && !failed; i = next++) {
                const std::string name = "bench" + std::to_string(i);
                Store::Domain domain;
                domain.name = "host" + std::to_string(i) + "." + zone;
                domain.account = name;
                domain.level = 1;
                if (!known.contains(name) && !store->AddAccount(name, "pw-" + name, why)) {
                    std::lock_guard lock(print);
                    std::fprintf(stderr, "qeld-seed: %s: %s\n", name.c_str(), why.c_str());
                    failed = true;
                    return;
                }
                if (!store->FindDomain(domain.name) && !store->AddDomain(domain, why)) {
                    std::lock_guard lock(print);
                    std::fprintf(stderr, "qeld-seed: %s: %s\n", domain.name.c_str(), why.c_str());
                    failed = true;
                    return;
                }
                if (const int done = ++added; done % 1000 == 0) {
                    std::lock_guard lock(print);
                    std::fprintf(stderr, "qeld-seed: %d of %d\n", done, count);
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    if (failed)
        return 1;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d accounts with a domain each in %.1f s (%d workers, %.1f ms per account)\n",
                count, seconds, workers, seconds * 1000 / count);
    return 0;
}
