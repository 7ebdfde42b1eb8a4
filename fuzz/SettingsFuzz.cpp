// The settings file is the user's to edit, and anything that runs as the user may write it:
// whatever its bytes, loading reads nothing outside a buffer, every warning names a line of
// the file, and what a save writes loads back to the same values.
#include "config/ClientSettings.h"
#include "fuzz/SeedMode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// A folder of the process's own, in memory where the system has one: Save syncs every write.
class Place
{
public:
    Place()
    {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
        m_dir = std::string(base ? base : "/tmp") + "/settings_fuzz.XXXXXX";
        if (!mkdtemp(m_dir.data()))
            std::abort();
        path = m_dir + "/qelclient.dat";
    }
    ~Place()
    {
        unlink(path.c_str());
        rmdir(m_dir.c_str());
    }
    std::string path;

private:
    std::string m_dir;
};

bool WriteFile(const std::string& path, std::string_view bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written =
        write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return written;
}

// Every value as the client reads it; the domains up to a bound, whatever the stored count.
std::vector<std::string> Values(ClientSettings& s)
{
    std::vector<std::string> values = {s.GetUserName(),
                                       s.GetPassword(),
                                       s.GetClientKey(),
                                       s.GetServer1(),
                                       s.GetServer2(),
                                       std::to_string(s.GetMainPort()),
                                       std::to_string(s.GetAssPort()),
                                       std::to_string(s.GetDomainCount()),
                                       std::to_string(s.GetSavePassword()),
                                       std::to_string(s.GetAutoLogin()),
                                       std::to_string(s.GetShowMainAfterLogin()),
                                       std::to_string(s.GetNotify()),
                                       std::to_string(s.GetEnableUpnp()),
                                       s.GetUpnpLocalAddr(),
                                       std::to_string(s.GetUpnpLocalPort()),
                                       std::to_string(s.GetUpnpExternPort())};
    const int domains = std::min(s.GetDomainCount(), 8);
    for (int i = 0; i < domains; ++i)
        values.push_back(s.GetDomain(i));
    return values;
}

SeedMode::Seeds Seeds()
{
    return {
        {"written-by-the-client",
         "\nASS_PORT=9993\nAUTO_LOGIN=1\nCLIENT_KEY=0123456789abcdef\nDOMAIN0=alpha.example\n"
         "DOMAIN1=beta.example\nDOMAIN_COUNT=2\nENABLE_UPNP=0\nMAIN_PORT=9994\nNOTIFY=1\n"
         "SAVE_PASSWORD=1\nSERVER1=ddns.example\nSERVER2=ddns2.example\n"
         "SHOW_MAIN_AFTER_LOGIN=1\nUPNP_EXTERN_PORT=8080\nUPNP_LOCAL_ADDR=192.168.1.20\n"
         "UPNP_LOCAL_PORT=80\nUSER_NAME=bob\nUSER_PASSWORD=czNjcmV0\n"},
        {"windows-line-ends", "\r\nUSER_NAME=bob\r\nUSER_PASSWORD=YQ==\r\nMAIN_PORT=6060\r\n"},
        {"hand-edited",
         "USER_NAME =bob\n# my account\nJUNK\nDOMAIN_COUNT=2147483647\nDOMAIN7=x.example\n"
         "USER_PASSWORD=!!\nMAIN_PORT=70000\nFOO=2"},
    };
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    SeedMode::Run(argc, argv, Seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Place place;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!WriteFile(place.path, bytes))
        return 0;

    ClientSettings first(place.path);
    if (!first.Load())
        std::abort(); // a readable file always loads
    const auto warnings = first.LoadWarnings();
    const auto lines = static_cast<int>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
    int last = 0;
    for (const auto& warning : warnings) {
        if (warning.line <= last || warning.line > lines)
            std::abort();
        last = warning.line;
        (void)first.WarningText(warning);
    }
    const std::vector<std::string> values = Values(first);

    // A value that ends in CR (from CR CR LF, or a CR at the very end, kept as the Windows
    // client's text-mode read keeps it) cannot be saved: the next load reads its CR and the
    // line break as a line end. The format's loss, not the reader's.
    if (bytes.find("\r\r\n") != std::string_view::npos || bytes.ends_with('\r'))
        return 0;
    if (!first.Save())
        return 0;
    ClientSettings second(place.path);
    if (!second.Load() || Values(second) != values)
        std::abort();
    return 0;
}
