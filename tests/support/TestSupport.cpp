/*
 * Builds test inputs and scratch state: raw IPv4 headers, temporary folders and whole files, hex
 * and count helpers, and the protocol vectors, which are parsed once and then shared.
 */
#include "tests/support/TestSupport.h"

#include "platform/Hex.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test {

std::uint32_t Ipv4Address(const char* dotted)
{
    in_addr address{};
    // A string that does not parse leaves the address zero.
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

std::vector<std::uint8_t> Ipv4Packet(const char* source, const char* destination,
                                     std::uint8_t protocol, std::size_t payload)
{
    std::vector<std::uint8_t> bytes(20 + payload, 0);
    // 0x45 is version 4 with a five-word (20-byte) header. Bytes 2 and 3 hold the total length
    // big-endian, so a 100-byte payload gives 0x00 0x78 (120). The TTL is 64 and the checksum
    // stays zero.
    bytes[0] = 0x45;
    bytes[2] = static_cast<std::uint8_t>(bytes.size() >> 8);
    bytes[3] = static_cast<std::uint8_t>(bytes.size());
    bytes[8] = 64;
    bytes[9] = protocol;
    const std::uint32_t from = Ipv4Address(source);
    const std::uint32_t to = Ipv4Address(destination);
    std::memcpy(&bytes[12], &from, 4);
    std::memcpy(&bytes[16], &to, 4);
    return bytes;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qeltest.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates a folder under that unique name.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Errors are ignored, because a destructor must not throw.
    std::filesystem::remove_all(m_path, ignored);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, std::string_view data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool FileExists(const std::string& path)
{
    return std::filesystem::exists(path);
}

std::string FromHex(std::string_view hex)
{
    return HexToBytes(hex).value();
}

std::string ToHex(std::string_view bytes)
{
    return BytesToHex(bytes);
}

int CountOf(std::string_view text, std::string_view needle)
{
    int count = 0;
    // Each search resumes one past the last match, so overlapping matches count: "aa" in "aaa"
    // gives 2.
    for (size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + 1))
        ++count;
    return count;
}

const nlohmann::json& Vectors()
{
    // Parsed on first use only; a missing or malformed file makes parse throw.
    static const nlohmann::json vectors = [] {
        std::ifstream in(QEL_TEST_DATA_DIR "/protocol.json");
        return nlohmann::json::parse(in);
    }();
    return vectors;
}

std::string Bytes(const nlohmann::json& value)
{
    // at throws when the object has no "hex" member.
    return FromHex(value.at("hex").get<std::string>());
}

} // namespace test
