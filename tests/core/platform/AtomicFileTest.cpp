/*
 * Tests ReplaceFileAtomically when something already sits at the path plus ".tmp": nothing, a
 * leftover file, a hard link or symbolic link to another file, or a FIFO. Each case runs in its
 * own temporary directory. After the replacement, the path must hold the new bytes, the other file
 * must be unchanged, and no .tmp may remain. The path must also be a regular file with mode 0600
 * and a single link.
 */
#include "platform/AtomicFile.h"
#include "tests/support/TestSupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whatever stands at the temporary name, the replacement writes only its own file and
// leaves nothing behind; what the name pointed at stays as it was.
TEST(AtomicFile, WhateverIsLeftAtTheTemporaryNameIsNeitherWrittenNorKept)
{
    struct Case
    {
        const char* what;
        std::function<void(const std::string& temp, const std::string& victim)> leave;
    };
    const Case cases[] = {
        {"nothing", [](const std::string&, const std::string&) {}},
        {"a torn file of a killed save",
         [](const std::string& temp, const std::string&) {
             test::WriteFile(temp, std::string(5000, 't'));
         }},
        {"a hard link to another file",
         [](const std::string& temp, const std::string& victim) {
             ASSERT_EQ(link(victim.c_str(), temp.c_str()), 0);
         }},
        {"a symbolic link to another file",
         [](const std::string& temp, const std::string& victim) {
             ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
         }},
        {"a FIFO", [](const std::string& temp,
                      const std::string&) { ASSERT_EQ(mkfifo(temp.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string path = dir.File("qelclient.dat");
        const std::string victim = dir.File("victim");
        test::WriteFile(path, "old");
        test::WriteFile(victim, "untouched");
        c.leave(path + ".tmp", victim);

        ASSERT_TRUE(ReplaceFileAtomically(path, "new", 0600));
        EXPECT_EQ(test::ReadFile(path), "new");
        EXPECT_EQ(test::ReadFile(victim), "untouched");
        EXPECT_FALSE(test::FileExists(path + ".tmp"));
        struct stat st
        {
        };
        // lstat, not stat, so a symbolic link renamed into place would not pass as a regular file.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // A link count of 1 shows the hard-linked file was not renamed onto the path. Sharing its
        // inode would give 2.
        EXPECT_EQ(st.st_nlink, 1u);
    }
}

} // namespace
