#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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

// An IPv4 address as it stands in a packet (network order).
std::uint32_t Ipv4Address(const char* dotted);
// A 20-byte IPv4 header between the two addresses, then payload zero bytes.
std::vector<std::uint8_t> Ipv4Packet(const char* source, const char* destination,
                                     std::uint8_t protocol, std::size_t payload = 0);

// The shared protocol vectors kept with the tests.
const nlohmann::json& Vectors();
// The bytes of a vector's {"text", "hex"} object; hex is authoritative.
std::string Bytes(const nlohmann::json& value);

} // namespace test
