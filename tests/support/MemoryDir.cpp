/*
 * Makes a unique directory under /dev/shm with mkdtemp; when that fails m_path stays empty and
 * Path uses the on-disk TempDir.
 */
#include "tests/support/MemoryDir.h"

#include <cstdlib>
#include <filesystem>

namespace test {

MemoryDir::MemoryDir()
{
    std::string pattern = "/dev/shm/qeltest.XXXXXX";
    if (std::filesystem::is_directory("/dev/shm") && mkdtemp(pattern.data()))
        m_path = pattern;
}

MemoryDir::~MemoryDir()
{
    std::error_code ignored;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ignored);
}

} // namespace test
