/*
 * Tests the InstalledFiles lookups. HeadlessPath looks for an executable qelclient-headless beside
 * the given bin folder, then under a libexec folder given relative to it. TranslationFolder joins
 * a folder, a relative data path and "qelclient/translations". The compiled-in relative folders
 * must stay relative. Each headless case builds a fresh temporary tree and compares the normalized
 * result.
 */
#include "config/InstalledFiles.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

namespace {

TEST(InstalledFilesTest, FindsTheHeadlessBuild)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, mode_t>> files; // under the test folder
        std::string found;                                 // relative to it; empty: none
    };
    const std::string beside = "prefix/bin/qelclient-headless";
    const std::string libexec = "prefix/libexec/qelclient/qelclient-headless";
    // A file without execute bits (0644) is skipped, and so is a folder with the program's name; a
    // file beside the bin folder wins over libexec.
    const std::vector<Case> cases = {
        {"build tree", {{beside, 0755}}, beside},
        {"installed", {{libexec, 0755}}, libexec},
        {"beside wins", {{beside, 0755}, {libexec, 0755}}, beside},
        {"not executable beside", {{beside, 0644}, {libexec, 0755}}, libexec},
        {"not executable installed", {{libexec, 0644}}, ""},
        {"a folder of that name", {{beside + "/x", 0755}}, ""},
        {"none", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // The bin folder exists even in the "none" case, so each lookup searches a real folder.
        std::filesystem::create_directories(dir.File("prefix/bin"));
        for (const auto& [file, mode] : c.files) {
            std::filesystem::create_directories(
                std::filesystem::path(dir.File(file)).parent_path());
            test::WriteFile(dir.File(file), "#!/bin/sh\n");
            // chmod runs after writing so the mode under test is not cut down by the umask.
            chmod(dir.File(file).c_str(), mode);
        }
        // The libexec path is resolved from the bin folder through "..", so the result may contain
        // ".."; hence lexically_normal before comparing.
        const std::string found =
            InstalledFiles::HeadlessPath(dir.File("prefix/bin/"), "../libexec");
        EXPECT_EQ(std::filesystem::path(found).lexically_normal(),
                  c.found.empty() ? "" : std::filesystem::path(dir.File(c.found)));
    }
    // Called with the default second argument; an empty folder gives "" without any search.
    EXPECT_EQ(InstalledFiles::HeadlessPath(""), "") << "no folder to look in";
}

TEST(InstalledFilesTest, TranslationFolder)
{
    EXPECT_EQ(InstalledFiles::TranslationFolder("/p/bin/", "../share"),
              "/p/bin/../share/qelclient/translations");
    // An empty relative part adds nothing: "/p/" + "qelclient/translations".
    EXPECT_EQ(InstalledFiles::TranslationFolder("/p/", ""), "/p/qelclient/translations");
    EXPECT_EQ(InstalledFiles::TranslationFolder(""), "");
}

// What the build compiles in stays relative: a package may be installed under any prefix.
TEST(InstalledFilesTest, BuildFoldersAreRelative)
{
    // An empty constant is allowed; it means the folder itself, as the empty-argument case above
    // shows.
    for (const std::string relative : {InstalledFiles::kToLibexec, InstalledFiles::kToData})
        EXPECT_TRUE(relative.empty() || relative[0] != '/') << relative;
}

} // namespace
