#pragma once

#include "tests/support/TestSupport.h"

#include <string>
#include <string_view>

namespace test {

// A fresh directory in memory (/dev/shm) where the machine has one, else on disk, removed
// with its contents. For tests that kill writers a thousand times: a killed process leaves
// the same files in either place, but the syncs of a busy disk would take minutes.
class MemoryDir
{
public:
    MemoryDir();
    ~MemoryDir();
    MemoryDir(const MemoryDir&) = delete;
    MemoryDir& operator=(const MemoryDir&) = delete;

    const std::string& Path() const { return m_path.empty() ? m_disk.Path() : m_path; }
    std::string File(std::string_view name) const { return Path() + "/" + std::string(name); }

private:
    TempDir m_disk;
    std::string m_path; // empty: on disk
};

} // namespace test
