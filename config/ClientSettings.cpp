/*
 * Keeps the client's key=value settings file in memory and writes it back. Load reads the file,
 * drops CR before LF, records per-line warnings from CheckText, hands the text to m_map.Parse and
 * decodes USER_PASSWORD, so the map always holds the plain password. Save encodes it again only
 * for the serialised text and replaces the file atomically. The typed getters and setters all go
 * through Text, Int and SetText, which take m_lock, so they may be called from several threads.
 * Load and Save report failures through LastError.
 */
#include "config/ClientSettings.h"

#include "config/FileLocations.h"
#include "config/Logger.h"
#include "config/ProductInfo.h"
#include "platform/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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
    // strtol stops at the first non-digit and saturates on overflow, so "12abc" gives 12, " -7"
    // gives -7, "abc" gives 0 and "99999999999" is clamped to INT_MAX.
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
// Appends to out without clearing it. errno is left as the failing open or read set it, and Load
// reads it to build its message.
ReadResult ReadFile(const std::string& path, std::string& out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    char block[4096];
    for (;;) {
        // A read interrupted by a signal is retried, not counted as a failure.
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
    // Compacts in place: "a\r\nb" becomes "a\nb". A CR that is not followed by LF is kept, so line
    // numbers match the file.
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
    // Removes every CR and LF rather than cutting at the first one, so "a\nb" becomes "ab".
    std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
    return value;
}

// Accepts only whole 4-character groups with at most two trailing "=". An "=" anywhere else fails
// the alphabet check, so "QQ==" passes while "QQ=" and "Q=Q=" do not.
bool IsBase64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return false;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    return std::all_of(text.begin(), text.end() - static_cast<long>(padding), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    });
}

// Accepts the fixed names, or "DOMAIN" followed by at least one digit. So "DOMAIN" alone is
// unknown, while "DOMAIN007" is known here even though DomainIndex rejects it.
bool IsKnownKey(std::string_view key)
{
    static constexpr const char* kKeys[] = {
        kUserName,           kPassword, kClientKey,   kServer1,       kServer2,
        kMainPort,           kAssPort,  kDomainCount, kSavePassword,  kAutoLogin,
        kShowMainAfterLogin, kNotify,   kEnableUpnp,  kUpnpLocalAddr, kUpnpLocalPort,
        kUpnpExternPort};
    if (std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys))
        return true;
    constexpr std::string_view domain = "DOMAIN";
    return key.size() > domain.size() && key.starts_with(domain) &&
           std::all_of(key.begin() + domain.size(), key.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Any character outside the alphabet, "=" included, counts as 0, so DecodePassword never fails on
// bad input but yields different bytes.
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

// The path is taken once, on the first call, and the same object is returned ever after.
ClientSettings& ClientSettings::Instance()
{
    static ClientSettings settings(SettingsPath());
    return settings;
}

std::string ClientSettings::SettingsPath()
{
    return FileLocations::Current().settingsPath;
}

bool ClientSettings::Load()
{
    std::string text;
    switch (ReadFile(m_strPath, text)) {
    // A missing file is not an error. Values already in the map stay, and only the warnings are
    // cleared.
    case ReadResult::Missing: {
        std::lock_guard guard(m_lock);
        m_warnings.clear();
        return true;
    }
    case ReadResult::Failed: {
        // Built before locking, while errno still holds the failure from ReadFile.
        const std::string error = m_strPath + ": " + std::strerror(errno);
        std::lock_guard guard(m_lock);
        m_strLastError = error;
        return false;
    }
    case ReadResult::Ok:
        break;
    }
    DropCrBeforeLf(text);
    // Checked before any padding is added, so the warning line numbers are those of the file.
    std::vector<LoadWarning> warnings = CheckText(text);
    // Makes the text begin and end with a line break. When the file's first line is not empty, it
    // then follows a break, and the last line is terminated as well.
    if (text.empty() || text.front() != '\n')
        text.insert(text.begin(), '\n');
    if (text.back() != '\n')
        text.push_back('\n');

    std::lock_guard guard(m_lock);
    m_warnings = std::move(warnings);
    m_map.Parse(text, "\n", "=");
    std::string& password = m_map[kPassword];
    // Held decoded from here on. Save re-encodes it each time it writes.
    password = DecodePassword(password);
    return true;
}

std::vector<ClientSettings::LoadWarning> ClientSettings::CheckText(std::string_view text)
{
    std::vector<std::string_view> lines;
    // Splits on LF without a trailing empty line: "a\nb\n" gives "a" and "b", while "a\n\nb" gives
    // "a", "", "b".
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // A line without "=" joins the key of the next line that has one.
    std::vector<bool> pairFollows(lines.size() + 1, false);
    // Walks backwards: pairFollows[i] is true when line i or any later line contains "=". The
    // extra last slot stays false.
    for (size_t i = lines.size(); i-- > 0;)
        pairFollows[i] = pairFollows[i + 1] || lines[i].find('=') != std::string_view::npos;

    std::vector<LoadWarning> warnings;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const int number = static_cast<int>(i) + 1;
        const size_t equals = line.find('=');
        std::string what;
        std::string key;
        LoadWarning::Kind kind = LoadWarning::Kind::Ignored;
        // Reading starts after the first line break: the first line is never read.
        if (i == 0) {
            if (!line.empty())
                warnings.push_back(
                    {number, LoadWarning::Kind::FirstLineNotEmpty, "第一行应为空行", {}});
            continue;
        }
        if (!line.empty() && line.front() == '#') {
            what = "以“#”开头的行不是注释，会被当作键名读取";
            kind = LoadWarning::Kind::HashLine;
        } else if (equals == std::string_view::npos) {
            if (pairFollows[i + 1]) {
                what = "没有“=”，本行将并入下一个键名，那个键的值读不到";
                kind = LoadWarning::Kind::JoinsNextKey;
            } else if (!line.empty()) {
                what = "没有“=”，本行被忽略";
            }
        } else {
            const std::string_view name = line.substr(0, equals);
            const std::string_view value = line.substr(equals + 1);
            // Blanks at either end of the name and at the start of the value are flagged. Blanks
            // at the end of the value are not.
            if ((!name.empty() && (IsBlank(name.front()) || IsBlank(name.back()))) ||
                (!value.empty() && IsBlank(value.front()))) {
                what = "“=”两侧有空格，空格会成为键名或值的一部分";
                kind = LoadWarning::Kind::BlanksAroundEquals;
            } else if (!IsKnownKey(name)) {
                // key is filled only for unknown keys. Other warnings carry an empty key.
                key = name;
                what = "未知的键名“" + key + "”";
                kind = LoadWarning::Kind::UnknownKey;
            } else if (name == kPassword && !IsBase64(value)) {
                what = "USER_PASSWORD不是Base64编码，读出的密码会与原意不同";
                kind = LoadWarning::Kind::PasswordNotBase64;
            }
        }
        if (!what.empty())
            warnings.push_back({number, kind, std::move(what), std::move(key)});
    }
    return warnings;
}

std::vector<ClientSettings::LoadWarning> ClientSettings::LoadWarnings()
{
    std::lock_guard guard(m_lock);
    return m_warnings;
}

std::string ClientSettings::LastError()
{
    std::lock_guard guard(m_lock);
    return m_strLastError;
}

std::string ClientSettings::WarningText(const LoadWarning& warning) const
{
    // Line numbers are 1-based, as CheckText counted them.
    return "设置文件" + m_strPath + "第" + std::to_string(warning.line) + "行：" + warning.text;
}

bool ClientSettings::Save()
{
    // One lock across serialising and writing, so that two overlapping saves cannot
    // land an older snapshot last.
    std::lock_guard guard(m_lock);
    std::string& password = m_map[kPassword];
    const std::string plain = password;
    // The encoded form exists only inside the serialised text. The plain value is put back, so
    // getters after Save still see the plain password.
    password = EncodePassword(plain);
    const std::string text = m_map.Serialize("\n", "=");
    password = plain;
    // Written with mode 0600. On failure errno is read right away, before logging can change it.
    if (ReplaceFileAtomically(m_strPath, text, 0600))
        return true;
    m_strLastError = m_strPath + ": " + std::strerror(errno);
    QEL_LOG_FAILURE("保存设置失败！" + m_strLastError);
    return false;
}

std::string ClientSettings::EncodePassword(const std::string& plain)
{
    // The length is the padded Base64 length, a multiple of 4: 2 bytes give 4 characters and 4
    // bytes give 8.
    std::string encoded(BASE64_ENCODE_RAW_LENGTH(plain.size()), '\0');
    base64_encode_raw(encoded.data(), plain.size(), reinterpret_cast<const uint8_t*>(plain.data()));
    return encoded;
}

std::string ClientSettings::DecodePassword(const std::string& encoded)
{
    std::string chars;
    chars.reserve(encoded.size());
    // Line breaks are skipped, so a value wrapped over lines still decodes.
    for (char c : encoded)
        if (c != '\r' && c != '\n')
            chars.push_back(c);

    std::string plain;
    for (size_t at = 0; at < chars.size(); at += 4) {
        // A trailing group of 2 or 3 characters still gives its whole bytes.
        const size_t have = std::min<size_t>(4, chars.size() - at);
        // A short last group is padded with "=". Those slots count as 0 in bits and cut the byte
        // count.
        char group[4] = {'=', '=', '=', '='};
        chars.copy(group, have, at);
        // Four 6-bit values make 24 bits. "QQ==" gives 16<<18 | 16<<12 = 0x410000, whose top byte
        // is 0x41.
        const unsigned bits = (Base64Value(group[0]) << 18) | (Base64Value(group[1]) << 12) |
                              (Base64Value(group[2]) << 6) | Base64Value(group[3]);
        // "==" at the end gives 1 byte, a single "=" gives 2, and none gives 3. A lone trailing
        // character holds only 6 bits, so it yields no byte.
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
    // At most 9 digits, so index * 10 cannot overflow int: 999999999 is below INT_MAX.
    if (key.size() <= prefix.size() || key.size() > prefix.size() + 9 ||
        key.compare(0, prefix.size(), prefix) != 0)
        return -1;
    int index = 0;
    for (size_t i = prefix.size(); i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9')
            return -1;
        index = index * 10 + (key[i] - '0');
    }
    // The round trip rejects leading zeros: "DOMAIN07" parses to 7, but DomainKey(7) is "DOMAIN7",
    // so it gives -1. "DOMAIN0" gives 0.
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
    // An empty stored value counts as unset, just like a key that is absent.
    return value.empty() ? fallback : value;
}

int ClientSettings::Int(const char* key, int fallback)
{
    std::lock_guard guard(m_lock);
    const std::string& value = m_map[key];
    // Only an empty value gives the fallback. A value such as "abc" gives 0.
    return value.empty() ? fallback : DecimalPrefix(value);
}

int ClientSettings::Port(const char* key, int fallback)
{
    // A number that is no port would wrap to another port where it is used.
    const int port = Int(key, fallback);
    // "70000", "0" and "-1" all give the fallback. The fallback itself is returned unchecked.
    return port >= 1 && port <= 65535 ? port : fallback;
}

bool ClientSettings::Bool(const char* key, bool fallback)
{
    // Any non-zero decimal prefix is true: "2" is true, "yes" reads as 0 and so is false.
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
    // An empty or absent SERVER1 falls back to the product's default server.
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
    // A stored port outside 1..65535 gives 9994.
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
    // An empty reply keeps the server already stored.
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
    // Read with Int rather than Port, so a stored value outside 1..65535 is returned as it is.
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
    // Int takes m_lock itself, so the old count is read before this method locks.
    const int oldCount = GetDomainCount();
    std::lock_guard guard(m_lock);
    // Erase indexes count … oldCount-1 by walking the map, so that an absurd stored count
    // costs nothing.
    for (auto it = m_map.Entries().begin(); it != m_map.Entries().end();) {
        // The iterator moves past the entry before Erase may remove it.
        const std::string& key = (it++)->first;
        const int index = DomainIndex(key);
        // Example: old count 5 and new count 2 erase DOMAIN2 to DOMAIN4. Keys at or beyond the old
        // count, and keys with leading zeros, stay.
        if (index >= count && index < oldCount)
            m_map.Erase(key);
    }
    m_map[kDomainCount] = std::to_string(count);
    // Indexes 0..count-1 are rewritten in order, each value held to one line.
    for (int i = 0; i < count; ++i)
        m_map[DomainKey(i)] = OneLine(domains[static_cast<size_t>(i)]);
}
