// Saves killed with SIGKILL at random moments, a thousand times over.
#include "config/ClientSettings.h"
#include "tests/support/MemoryDir.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// One complete set of values applied before a save; kVersions holds the two that alternate.
struct Version
{
    std::string user;
    std::vector<std::string> domains;
    int port;
};

// Two whole settings of different sizes, so that a torn file shows.
const Version kVersions[2] = {
    {"alice.ddns", {"a.example", "b.example", "c.example"}, 9994},
    {"robert.with.a.much.longer.account.name",
     {"x.example", "y.example", "z.example", "w.example", std::string(3000, 'q') + ".example"},
     12345},
};

// The password is derived from the user name, so the two versions differ in every value they set.
void Apply(ClientSettings& settings, const Version& version)
{
    settings.SetUserName(version.user);
    settings.SetPassword(version.user + "/pw");
    settings.SetDomains(version.domains);
    settings.SetMainPort(version.port);
}

// Sorted, so the result can be compared directly: "qelclient.dat" always sorts before
// "qelclient.dat.tmp".
std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ClientSettingsKill, SaveKilledAtRandomMomentsLeavesOneWholeVersion)
{
    test::MemoryDir dir;
    const std::string path = dir.File("qelclient.dat");
    std::string texts[2];
    // Each version is saved once in the normal way to record its exact bytes, which the kill
    // rounds compare against.
    for (int i = 0; i < 2; ++i) {
        ClientSettings settings(path);
        Apply(settings, kVersions[i]);
        ASSERT_TRUE(settings.Save());
        texts[i] = test::ReadFile(path);
    }
    // Different sizes mean a torn or mixed file cannot equal either recorded text.
    ASSERT_NE(texts[0].size(), texts[1].size());

    // The kills spread over a few saves' time, as long as a save takes here.
    auto started = Clock::now();
    {
        ClientSettings settings(path);
        for (int i = 0; i < 20; ++i) {
            Apply(settings, kVersions[i % 2]);
            ASSERT_TRUE(settings.Save());
        }
    }
    // The average time of one save, measured over 20 saves that alternate between the two
    // versions.
    const auto saveUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count() / 20;
    // A fixed seed makes the sequence of delays repeatable from run to run.
    std::mt19937 random(20261213);
    // Delays range from 0 up to three saves' time, but never less than 200 us. For example, a 50
    // us save gives 0 to 200 us, and a 400 us save gives 0 to 1200 us.
    std::uniform_int_distribution<long> delayUs(0, std::max<long>(200, 3 * saveUs));

    int seen[2] = {0, 0};
    int leftovers = 0;
    started = Clock::now();
    for (int round = 0; round < 1000; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child saves forever, never returning into gtest. It starts from the round's parity,
        // so the first version written alternates from round to round.
        if (child == 0) {
            ClientSettings settings(path);
            for (int i = round;; ++i) {
                Apply(settings, kVersions[i % 2]);
                settings.Save();
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        // SIGKILL cannot be caught, so the child gets no chance to tidy up. The status must then
        // show death by signal, not a normal exit.
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        const std::string text = test::ReadFile(path);
        // The file must be byte for byte one of the two recorded versions; its size is printed
        // otherwise.
        const int which = text == texts[0] ? 0 : text == texts[1] ? 1 : -1;
        ASSERT_NE(which, -1) << "round " << round << " left " << text.size() << " bytes";
        ++seen[which];
        // A fresh reader must also load every value, down to the last and longest domain, of
        // exactly the version it matched.
        ClientSettings reader(path);
        ASSERT_TRUE(reader.Load());
        ASSERT_EQ(reader.GetUserName(), kVersions[which].user);
        ASSERT_EQ(reader.GetPassword(), kVersions[which].user + "/pw");
        ASSERT_EQ(reader.GetDomainCount(), static_cast<int>(kVersions[which].domains.size()));
        ASSERT_EQ(reader.GetDomain(reader.GetDomainCount() - 1), kVersions[which].domains.back());
        ASSERT_EQ(reader.GetMainPort(), kVersions[which].port);

        // A kill inside a save may leave the temporary file beside the settings file. Any other
        // extra entry, or a missing settings file, fails the round.
        const auto names = Entries(dir.Path());
        if (names.size() == 2) {
            ASSERT_EQ(names[1], "qelclient.dat.tmp");
            ++leftovers;
        } else {
            ASSERT_EQ(names, std::vector<std::string>{"qelclient.dat"}) << "round " << round;
        }
    }
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    std::printf("1000 kills in %lld ms (a save takes %ld us): old/new %d/%d, temporary file "
                "left %d times\n",
                static_cast<long long>(tookMs), static_cast<long>(saveUs), seen[0], seen[1],
                leftovers);
    // Kills landed after saves of both versions and inside saves too.
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(leftovers, 0);

    // One ordinary load and save after the kills must remove any leftover temporary file.
    ClientSettings settings(path);
    ASSERT_TRUE(settings.Load());
    ASSERT_TRUE(settings.Save());
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"qelclient.dat"})
        << "the next save takes the leftover over";
}

} // namespace
