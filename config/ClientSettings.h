#pragma once

#include "config/KeyValueMap.h"

#include <mutex>
#include <string>
#include <vector>

// The client's configuration: in memory a KeyValueMap, on disk "qelclient.dat" where
// FileLocations puts it. Getters insert the keys they read, so the next Save writes every key
// that was read. The engine thread and the user-interface thread both use the store,
// so every call takes the lock and hands out copies.
class ClientSettings
{
public:
    explicit ClientSettings(std::string path);
    virtual ~ClientSettings() = default;
    ClientSettings(const ClientSettings&) = delete;
    ClientSettings& operator=(const ClientSettings&) = delete;

    // A line that the format reads otherwise than a person would have meant it.
    struct LoadWarning
    {
        enum class Kind
        {
            HashLine,
            JoinsNextKey,
            Ignored,
            BlanksAroundEquals,
            UnknownKey,
            PasswordNotBase64,
            FirstLineNotEmpty,
        };
        int line; // from 1
        Kind kind;
        std::string text; // as the log says it
        std::string key;  // the unknown key
    };

    static ClientSettings& Instance();
    // The settings file of FileLocations.
    static std::string SettingsPath();
    const std::string& Path() const { return m_strPath; }

    // A missing file is no failure: the values stay as they are.
    bool Load();
    // On failure memory keeps the new values and the old file stays whole.
    bool Save();
    // The warnings of the last Load, in line order.
    std::vector<LoadWarning> LoadWarnings();
    // "<path>: <reason>" of the last failed Load or Save.
    std::string LastError();
    // A warning as the log writes it, with the file and the line.
    std::string WarningText(const LoadWarning& warning) const;
    // The file's text as Load finds it (CR before LF dropped); reading is unchanged.
    static std::vector<LoadWarning> CheckText(std::string_view text);

    std::string GetUserName();
    std::string GetPassword();
    std::string GetClientKey();
    std::string GetServer1();
    std::string GetServer2();
    std::string GetDefaultServer1() const;
    std::string GetDefaultServer2() const;
    int GetMainPort();
    int GetAssPort();
    int GetDomainCount();
    std::string GetDomain(int index);
    bool GetSavePassword();
    bool GetAutoLogin();
    bool GetShowMainAfterLogin();
    // Desktop notifications of session events; on unless turned off.
    bool GetNotify();
    void SetUserName(const std::string& value);
    void SetPassword(const std::string& value);
    void SetClientKey(const std::string& value);
    void SetDomains(const std::vector<std::string>& domains);
    void SetServer1(const std::string& value);
    void SetServer2(const std::string& value);
    // The servers a login reply named; a reply that names none keeps the stored ones.
    void SetReplyServers(const std::string& server1, const std::string& server2);
    void SetMainPort(int value);
    void SetAssPort(int value);
    void SetSavePassword(bool value);
    void SetAutoLogin(bool value);
    void SetShowMainAfterLogin(bool value);
    void SetNotify(bool value);
    bool GetEnableUpnp();
    std::string GetUpnpLocalAddr();
    int GetUpnpLocalPort();
    int GetUpnpExternPort();
    void SetEnableUpnp(bool value);
    void SetUpnpLocalAddr(const std::string& value);
    void SetUpnpLocalPort(int value);
    void SetUpnpExternPort(int value);

    // Standard Base64 as the file stores the password; decoding skips CR and LF and
    // reads characters outside the alphabet as 0.
    static std::string EncodePassword(const std::string& plain);
    static std::string DecodePassword(const std::string& encoded);

private:
    std::string Text(const char* key, const char* fallback = "");
    int Int(const char* key, int fallback);
    // A UDP port 1-65535; any other number gives the fallback.
    int Port(const char* key, int fallback);
    bool Bool(const char* key, bool fallback);
    void SetText(const char* key, const std::string& value);
    void SetInt(const char* key, int value);
    static std::string DomainKey(int index);
    static int DomainIndex(const std::string& key);

    const std::string m_strPath;
    KeyValueMap m_map;
    std::vector<LoadWarning> m_warnings;
    std::string m_strLastError;
    std::mutex m_lock;
};
