#include "config/ClientSettings.h"

#include "config/ProductInfo.h"
#include "config/ProgramDirectory.h"
#include "platform/AtomicFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <nettle/base64.h>
#include <unistd.h>

namespace {

constexpr char kUserName[] = "USER_NAME";
constexpr char kPassword[] = "USER_PASSWORD";
constexpr char kClientKey[] = "CLIENT_KEY";
constexpr char kServer1[] = "SERVER1";
constexpr char kServer2[] = "SERVER2";
constexpr char kMainPort[] = "MAIN_PORT";
constexpr char kAssPort[] = "ASS_PORT";
constexpr char kDomainCount[] = "DOMAIN_COUNT";
constexpr char kSavePassword[] = "SAVE_PASSWORD";
constexpr char kAutoLogin[] = "AUTO_LOGIN";
constexpr char kShowMainAfterLogin[] = "SHOW_MAIN_AFTER_LOGIN";
constexpr char kNotify[] = "NOTIFY";
constexpr char kEnableUpnp[] = "ENABLE_UPNP";
constexpr char kUpnpLocalAddr[] = "UPNP_LOCAL_ADDR";
constexpr char kUpnpLocalPort[] = "UPNP_LOCAL_PORT";
constexpr char kUpnpExternPort[] = "UPNP_EXTERN_PORT";

// The C library's decimal prefix (blanks, sign, digits; none gives 0), held to int's range.
int DecimalPrefix(const std::string& text)
{
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Reads the whole file; ENOENT is reported apart from real read errors.
enum class ReadResult
{
    Ok,
    Missing,
    Failed
};
ReadResult ReadFile(const std::string& path, std::string& out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    char block[4096];
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return ReadResult::Failed;
        }
        out.append(block, static_cast<size_t>(n));
    }
    close(fd);
    return ReadResult::Ok;
}

// A file written by the Windows edition ends its lines in CR LF.
void DropCrBeforeLf(std::string& text)
{
    size_t out = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        text[out++] = text[i];
    }
    text.resize(out);
}

// Values come from the server too: a line break in one would add lines (keys) to the file.
std::string OneLine(std::string value)
{
    std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
    return value;
}

int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0;
}

} // namespace

ClientSettings::ClientSettings(std::string path) : m_strPath(std::move(path)) {}

ClientSettings& ClientSettings::Instance()
{
    static ClientSettings settings(SettingsPath());
    return settings;
}

std::string ClientSettings::SettingsPath()
{
    return GetProgramDirectory() + "qelclient.dat";
}

bool ClientSettings::Load()
{
    std::string text;
    switch (ReadFile(m_strPath, text)) {
    case ReadResult::Missing:
        return true;
    case ReadResult::Failed:
        return false;
    case ReadResult::Ok:
        break;
    }
    DropCrBeforeLf(text);
    if (text.empty() || text.front() != '\n')
        text.insert(text.begin(), '\n');
    if (text.back() != '\n')
        text.push_back('\n');

    std::lock_guard guard(m_lock);
    m_map.Parse(text, "\n", "=");
    std::string& password = m_map[kPassword];
    password = DecodePassword(password);
    return true;
}

bool ClientSettings::Save()
{
    // One lock across serialising and writing, so that two overlapping saves cannot
    // land an older snapshot last.
    std::lock_guard guard(m_lock);
    std::string& password = m_map[kPassword];
    const std::string plain = password;
    password = EncodePassword(plain);
    const std::string text = m_map.Serialize("\n", "=");
    password = plain;
    return ReplaceFileAtomically(m_strPath, text, 0600);
}

std::string ClientSettings::EncodePassword(const std::string& plain)
{
    std::string encoded(BASE64_ENCODE_RAW_LENGTH(plain.size()), '\0');
    base64_encode_raw(encoded.data(), plain.size(), reinterpret_cast<const uint8_t*>(plain.data()));
    return encoded;
}

std::string ClientSettings::DecodePassword(const std::string& encoded)
{
    std::string chars;
    chars.reserve(encoded.size());
    for (char c : encoded)
        if (c != '\r' && c != '\n')
            chars.push_back(c);

    std::string plain;
    for (size_t at = 0; at < chars.size(); at += 4) {
        // A trailing group of 2 or 3 characters still gives its whole bytes.
        const size_t have = std::min<size_t>(4, chars.size() - at);
        char group[4] = {'=', '=', '=', '='};
        chars.copy(group, have, at);
        const unsigned bits = (Base64Value(group[0]) << 18) | (Base64Value(group[1]) << 12) |
                              (Base64Value(group[2]) << 6) | Base64Value(group[3]);
        size_t bytes = group[2] == '=' ? 1 : group[3] == '=' ? 2 : 3;
        if (have == 1)
            bytes = 0;
        const char out[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                             static_cast<char>(bits)};
        plain.append(out, bytes);
    }
    return plain;
}

// Index of a key "DOMAIN<digits>" as DomainKey makes it; -1 for any other key.
int ClientSettings::DomainIndex(const std::string& key)
{
    constexpr std::string_view prefix = "DOMAIN";
    if (key.size() <= prefix.size() || key.size() > prefix.size() + 9 ||
        key.compare(0, prefix.size(), prefix) != 0)
        return -1;
    int index = 0;
    for (size_t i = prefix.size(); i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9')
            return -1;
        index = index * 10 + (key[i] - '0');
    }
    return DomainKey(index) == key ? index : -1;
}

std::string ClientSettings::DomainKey(int index)
{
    return "DOMAIN" + std::to_string(index);
}

std::string ClientSettings::Text(const char* key, const char* fallback)
{
    std::lock_guard guard(m_lock);
    const std::string& value = m_map[key];
    return value.empty() ? fallback : value;
}

int ClientSettings::Int(const char* key, int fallback)
{
    std::lock_guard guard(m_lock);
    const std::string& value = m_map[key];
    return value.empty() ? fallback : DecimalPrefix(value);
}

int ClientSettings::Port(const char* key, int fallback)
{
    // A number that is no port would wrap to another port where it is used.
    const int port = Int(key, fallback);
    return port >= 1 && port <= 65535 ? port : fallback;
}

bool ClientSettings::Bool(const char* key, bool fallback)
{
    return Int(key, fallback ? 1 : 0) != 0;
}

void ClientSettings::SetText(const char* key, const std::string& value)
{
    std::lock_guard guard(m_lock);
    // The password is stored encoded; every other value must stay on its own line.
    m_map[key] = key == std::string_view(kPassword) ? value : OneLine(value);
}

void ClientSettings::SetInt(const char* key, int value)
{
    SetText(key, std::to_string(value));
}

std::string ClientSettings::GetUserName()
{
    return Text(kUserName);
}
std::string ClientSettings::GetPassword()
{
    return Text(kPassword);
}
std::string ClientSettings::GetClientKey()
{
    return Text(kClientKey);
}
std::string ClientSettings::GetServer1()
{
    return Text(kServer1, ProductInfo::kDefaultServer);
}
std::string ClientSettings::GetServer2()
{
    return Text(kServer2, ProductInfo::kDefaultServer);
}
std::string ClientSettings::GetDefaultServer1() const
{
    return ProductInfo::kDefaultServer;
}
std::string ClientSettings::GetDefaultServer2() const
{
    return ProductInfo::kDefaultServer;
}
int ClientSettings::GetMainPort()
{
    return Port(kMainPort, 9994);
}
int ClientSettings::GetAssPort()
{
    return Port(kAssPort, 9993);
}
int ClientSettings::GetDomainCount()
{
    return Int(kDomainCount, 0);
}
std::string ClientSettings::GetDomain(int index)
{
    return Text(DomainKey(index).c_str());
}
bool ClientSettings::GetSavePassword()
{
    return Bool(kSavePassword, false);
}
bool ClientSettings::GetAutoLogin()
{
    return Bool(kAutoLogin, false);
}
bool ClientSettings::GetShowMainAfterLogin()
{
    return Bool(kShowMainAfterLogin, true);
}
bool ClientSettings::GetNotify()
{
    return Bool(kNotify, true);
}
void ClientSettings::SetUserName(const std::string& value)
{
    SetText(kUserName, value);
}
void ClientSettings::SetPassword(const std::string& value)
{
    SetText(kPassword, value);
}
void ClientSettings::SetClientKey(const std::string& value)
{
    SetText(kClientKey, value);
}
void ClientSettings::SetServer1(const std::string& value)
{
    SetText(kServer1, value);
}
void ClientSettings::SetServer2(const std::string& value)
{
    SetText(kServer2, value);
}
void ClientSettings::SetReplyServers(const std::string& server1, const std::string& server2)
{
    if (!server1.empty())
        SetServer1(server1);
    if (!server2.empty())
        SetServer2(server2);
}
void ClientSettings::SetMainPort(int value)
{
    SetInt(kMainPort, value);
}
void ClientSettings::SetAssPort(int value)
{
    SetInt(kAssPort, value);
}
void ClientSettings::SetSavePassword(bool value)
{
    SetInt(kSavePassword, value ? 1 : 0);
}
void ClientSettings::SetAutoLogin(bool value)
{
    SetInt(kAutoLogin, value ? 1 : 0);
}
void ClientSettings::SetShowMainAfterLogin(bool value)
{
    SetInt(kShowMainAfterLogin, value ? 1 : 0);
}
void ClientSettings::SetNotify(bool value)
{
    SetInt(kNotify, value ? 1 : 0);
}
bool ClientSettings::GetEnableUpnp()
{
    return Bool(kEnableUpnp, false);
}
std::string ClientSettings::GetUpnpLocalAddr()
{
    return Text(kUpnpLocalAddr);
}
int ClientSettings::GetUpnpLocalPort()
{
    return Int(kUpnpLocalPort, 80);
}
int ClientSettings::GetUpnpExternPort()
{
    return Int(kUpnpExternPort, 80);
}
void ClientSettings::SetEnableUpnp(bool value)
{
    SetInt(kEnableUpnp, value ? 1 : 0);
}
void ClientSettings::SetUpnpLocalAddr(const std::string& value)
{
    SetText(kUpnpLocalAddr, value);
}
void ClientSettings::SetUpnpLocalPort(int value)
{
    SetInt(kUpnpLocalPort, value);
}
void ClientSettings::SetUpnpExternPort(int value)
{
    SetInt(kUpnpExternPort, value);
}

void ClientSettings::SetDomains(const std::vector<std::string>& domains)
{
    const int count = static_cast<int>(domains.size());
    const int oldCount = GetDomainCount();
    std::lock_guard guard(m_lock);
    // Erase indexes count … oldCount-1 by walking the map, so that an absurd stored count
    // costs nothing.
    for (auto it = m_map.Entries().begin(); it != m_map.Entries().end();) {
        const std::string& key = (it++)->first;
        const int index = DomainIndex(key);
        if (index >= count && index < oldCount)
            m_map.Erase(key);
    }
    m_map[kDomainCount] = std::to_string(count);
    for (int i = 0; i < count; ++i)
        m_map[DomainKey(i)] = OneLine(domains[static_cast<size_t>(i)]);
}
