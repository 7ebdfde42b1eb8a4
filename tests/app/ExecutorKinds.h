#pragma once

#include "app/Executor.h"

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class Clock;

namespace test {

// The loops the spine runs on: CoreExecutor always, QtExecutor when the GUI is built.
struct ExecutorKind
{
    std::string name;
    // Makes one; the clock drives its timers where settableClock says so.
    std::function<std::unique_ptr<Executor>(Clock&)> make;
    bool settableClock;
};

std::vector<ExecutorKind> ExecutorKinds();

// Runs what is posted so far and what that posts, and the timers due now, then returns.
void RunPending(Executor& executor);

void PrintTo(const ExecutorKind& kind, std::ostream* out);

} // namespace test
