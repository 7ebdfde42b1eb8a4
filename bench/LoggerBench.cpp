// Lines per second through the logger from two threads, every line flushed.
#include "config/Logger.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

std::unique_ptr<Logger> g_logger;
std::string g_dir;

void BM_LoggerWrite(benchmark::State& state)
{
    // Only thread 0 creates the temporary directory and the shared logger. Google Benchmark starts
    // all threads of a run together at the timed loop, so the other threads find the logger ready.
    if (state.thread_index() == 0) {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelbench.XXXXXX").string();
        g_dir = mkdtemp(pattern.data());
        g_logger = std::make_unique<Logger>(g_dir + "/qelclient.log");
    }
    const std::string message = "向服务器:ddns1.example.net发送登录包";
    for (auto _ : state)
        g_logger->Write(__FILE__, __LINE__, LogLevel::Info, message);
    state.SetItemsProcessed(state.iterations());
    // Thread 0 tears down only after its own loop. Benchmark's end-of-loop synchronisation keeps
    // the other threads from writing to a reset logger.
    if (state.thread_index() == 0) {
        g_logger.reset();
        std::filesystem::remove_all(g_dir);
    }
}
BENCHMARK(BM_LoggerWrite)->Threads(1)->Threads(2)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
