#pragma once

#include <string>
#include <utility>
#include <vector>

// A target's seed mode: "<target> -write_seeds=DIR" writes the target's few valid inputs
// into DIR and ends the process, before libFuzzer reads its flags. Called from
// LLVMFuzzerInitialize; without the flag it returns and fuzzing goes on.
class SeedMode
{
public:
    using Seeds = std::vector<std::pair<std::string, std::string>>; // file name, bytes

    template <typename MakeSeeds> static void Run(int* argc, char*** argv, MakeSeeds make)
    {
        const std::string dir = Requested(*argc, *argv);
        if (!dir.empty())
            Write(dir, make());
    }

private:
    static std::string Requested(int argc, char** argv);
    [[noreturn]] static void Write(const std::string& dir, const Seeds& seeds);
};
