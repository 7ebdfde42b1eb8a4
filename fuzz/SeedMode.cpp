/*
 * Finds a "-write_seeds=DIR" argument and writes each seed to DIR/name, then exits with status 0
 * after the last seed, or 1 at the first file that cannot be written.
 */
#include "fuzz/SeedMode.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <sys/stat.h>

std::string SeedMode::Requested(int argc, char** argv)
{
    constexpr std::string_view flag = "-write_seeds=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A bare "-write_seeds=" is skipped, so it never yields an empty directory.
        if (arg.starts_with(flag) && arg.size() > flag.size())
            return std::string(arg.substr(flag.size()));
    }
    return {};
}

void SeedMode::Write(const std::string& dir, const Seeds& seeds)
{
    // The result is unchecked: an existing DIR is reused, and one that cannot be made fails at its
    // first file.
    mkdir(dir.c_str(), 0755);
    for (const auto& [name, bytes] : seeds) {
        const std::string path = dir + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
    }
    std::printf("%zu seeds in %s\n", seeds.size(), dir.c_str());
    std::exit(0);
}
