// The ping and route-trace engines from the command line, for bench/tools-bench (a plain program,
// not a Google Benchmark):
//   toolrun ping HOST COUNT    prints the engine's lines
//   toolrun trace HOST         prints the rows, newest last, and the wall time
#include "tools/PingEngine.h"
#include "tools/RouteTracer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: toolrun ping HOST COUNT | trace HOST\n");
        return 2;
    }
    const std::string mode = argv[1];
    std::atomic<bool> stop{false};
    if (mode == "ping" && argc == 4) {
        const auto count = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
        PingEngine::Run(
            argv[2], count,
            [](PingEngine::LineKind, const std::string& line) {
                std::printf("%s\n", line.c_str());
            },
            stop);
        return 0;
    }
    if (mode == "trace") {
        const auto start = std::chrono::steady_clock::now();
        TraceCallbacks callbacks;
        callbacks.hop = [](const TraceHop& hop) {
            std::printf("%d %s %s\n", hop.number, hop.address.c_str(), hop.state.c_str());
        };
        callbacks.error = [](const std::string& text) { std::printf("error %s\n", text.c_str()); };
        RunRouteTrace(argv[2], 30, stop, nullptr, callbacks);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        std::printf("wall %.1f ms\n", took.count());
        return 0;
    }
    std::fprintf(stderr, "usage: toolrun ping HOST COUNT | trace HOST\n");
    return 2;
}
