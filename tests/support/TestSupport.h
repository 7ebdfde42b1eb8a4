#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace test {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(std::string_view name) const { return m_path + "/" + std::string(name); }

private:
    std::string m_path;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view data);
bool FileExists(const std::string& path);

std::string FromHex(std::string_view hex);
std::string ToHex(std::string_view bytes);
// How often needle stands in text.
int CountOf(std::string_view text, std::string_view needle);

// The shared protocol vectors kept with the tests.
const nlohmann::json& Vectors();
// The bytes of a vector's {"text", "hex"} object; hex is authoritative.
std::string Bytes(const nlohmann::json& value);

} // namespace test
