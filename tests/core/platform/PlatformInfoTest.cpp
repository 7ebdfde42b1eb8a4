/*
 * Detect takes a marker path: an existing directory yields the systemd id, while a missing path or
 * a plain file yields the other id. The major version must be at least 3.
 */
#include "platform/PlatformInfo.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(PlatformInfo, SystemdMarkerDecidesThePlatformId)
{
    test::TempDir dir;
    EXPECT_EQ(PlatformInfo::Detect(dir.Path()).platformId, PlatformInfo::kSystemd);
    EXPECT_EQ(PlatformInfo::Detect(dir.File("absent")).platformId, PlatformInfo::kWithoutSystemd);
    test::WriteFile(dir.File("file"), "");
    EXPECT_EQ(PlatformInfo::Detect(dir.File("file")).platformId, PlatformInfo::kWithoutSystemd);
    EXPECT_GE(PlatformInfo::Detect(dir.Path()).major, 3) << "the kernel's version";
}

} // namespace
