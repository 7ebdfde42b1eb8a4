#include "tests/app/ExecutorKinds.h"

#include "app/CoreExecutor.h"
#ifdef QEL_WITH_QT_EXECUTOR
#include "app/QtExecutor.h"
#endif

namespace test {

std::vector<ExecutorKind> ExecutorKinds()
{
    std::vector<ExecutorKind> kinds;
    kinds.push_back(
        {"Core", [](Clock& clock) { return std::make_unique<CoreExecutor>(clock); }, true});
#ifdef QEL_WITH_QT_EXECUTOR
    kinds.push_back({"Qt", [](Clock&) { return std::make_unique<QtExecutor>(); }, false});
#endif
    return kinds;
}

void RunPending(Executor& executor)
{
    // One hop more than needed, for what the tasks run now post in turn.
    executor.Post([&executor] { executor.Post([&executor] { executor.Quit(0); }); });
    executor.Run();
}

void PrintTo(const ExecutorKind& kind, std::ostream* out)
{
    *out << kind.name;
}

} // namespace test
