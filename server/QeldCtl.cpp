/*
 * Carries out qeldctl's commands directly on the SQLite database in qeld's state directory. Run
 * reads options and words in one pass, keeping the --level and --expiry text in members for Domain
 * to check later. It then rejects options that do not fit the command, finds the state directory,
 * hands the database files to the directory's owner when run as root, opens the store and
 * dispatches to one handler per command. Each handler checks its word count and names before
 * touching the store, prints a one-line result or listing, and returns an exit code, going through
 * Fail on any error.
 */
#include "server/QeldCtl.h"

#include "platform/TerminalInput.h"
#include "server/NameRules.h"
#include "server/SqliteStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Json = nlohmann::json;

// Handed to TerminalInput::Secret as its length limit, matching the 1 to 255 bytes the password
// message below states.
constexpr size_t kMaxPassword = 255;
constexpr int kMaxLevel = 255;

// Accepts one to three decimal digits, with no sign or spaces, up to kMaxLevel: "7" and "042" give
// 7 and 42. "256" passes the length check but exceeds 255, and "1000" fails on length before any
// arithmetic, so the three-digit cap also keeps level from overflowing.
std::optional<int> Level(const std::string& text)
{
    if (text.empty() || text.size() > 3)
        return std::nullopt;
    int level = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        level = level * 10 + (c - '0');
    }
    if (level > kMaxLevel)
        return std::nullopt;
    return level;
}

// Names may hold any bytes but control characters: JSON shows what is not UTF-8 replaced.
std::string Dump(const Json& json)
{
    return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string OrDash(const std::string& text)
{
    // Text listings print "-" for an empty field so the tab-separated columns never run together.
    return text.empty() ? "-" : text;
}

// The folder the systemd unit keeps (StateDirectory=qeld); with DynamicUser= it is a link
// to /var/lib/private/qeld.
constexpr const char* kServiceStateDir = "/var/lib/qeld";

// Run by root on a state folder that another user owns (qeld's service user), the
// database is made that user's before SQLite opens it; SQLite, run by root, gives its -wal
// and -shm files the database's owner. So qeld can open all it finds. What an earlier run
// by root left to root is handed over too.
bool KeepOwner(const std::string& dir, std::string& error)
{
    // Returns true with nothing done unless the process runs as root and dir is an existing
    // directory owned by a user other than root; a missing directory is not reported here.
    struct stat info = {};
    if (geteuid() != 0 || stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid == 0)
        return true;
    const std::string db = SqliteStore::DatabaseFile(dir);
    // O_CREAT makes an empty database file when there is none yet, so it belongs to the
    // directory's owner before SQLite first writes it. O_NOFOLLOW refuses a symlink at that path,
    // and the chown goes through this descriptor.
    const int fd = open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open " + db + ": " + std::strerror(errno);
        return false;
    }
    const bool given = fchown(fd, info.st_uid, info.st_gid) == 0;
    close(fd);
    if (!given) {
        error = "cannot give " + db + " to the owner of " + dir + ": " + std::strerror(errno);
        return false;
    }
    // The sidecar files are optional: a missing one, one that is not a regular file (lstat does
    // not follow links) or one the directory's owner already has is skipped.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::string file = db + suffix;
        struct stat found = {};
        if (lstat(file.c_str(), &found) == 0 && S_ISREG(found.st_mode) &&
            found.st_uid != info.st_uid && lchown(file.c_str(), info.st_uid, info.st_gid) != 0) {
            error = "cannot give " + file + " to the owner of " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

} // namespace

QeldCtl::QeldCtl(std::istream& in, int inputFd, std::ostream& out, std::ostream& err)
    : m_in(in), m_inputFd(inputFd), m_out(out), m_err(err)
{
}

std::string QeldCtl::Usage()
{
    return "Usage: qeldctl [--state-dir DIR] COMMAND\n"
           "\n"
           "Commands:\n"
           "  account add NAME          add an account; asks for its password\n"
           "  account passwd NAME       change an account's password\n"
           "  account remove NAME       remove an account, its domains and sessions\n"
           "  account list [--json]     list the accounts\n"
           "  domain add NAME DOMAIN [--level N] [--expiry YYYY-MM-DD]\n"
           "                            give account NAME the domain DOMAIN\n"
           "  domain remove DOMAIN      remove a domain\n"
           "  domain list [NAME] [--json]\n"
           "                            list the domains, of one account or all\n"
           "  sessions [--json]         list the live sessions\n"
           "  offer set VERSION URL [--force]\n"
           "                            offer this version to every client at login\n"
           "  offer clear               offer no version\n"
           "  kick KEY                  end the session with this key\n"
           "\n"
           "Options:\n"
           "  --state-dir DIR           the directory of qeld's database (qeld.db); by\n"
           "                            default $STATE_DIRECTORY, else /var/lib/qeld when\n"
           "                            it exists (the systemd unit's)\n"
           "  -h, --help                print this help and exit\n"
           "\n"
           "Run by root on a state directory that another user owns (the service's),\n"
           "qeldctl leaves the database files to that user.\n"
           "\n"
           "The password is read from the terminal without echo, or else as one line of\n"
           "standard input. qeld need not run: it notices every change within a second.\n"
           "\n"
           "Exit codes: 0 done, 1 failed, 2 bad usage.\n";
}

int QeldCtl::Fail(int code, const std::string& text)
{
    m_err << "qeldctl: " << text;
    if (code == kBadUsage)
        m_err << " (see qeldctl --help)";
    m_err << '\n';
    return code;
}

int QeldCtl::Run(const std::vector<std::string>& args)
{
    // The flags record which options appeared, so they can be checked against the command once it
    // is known; options may stand before, between or after the command words.
    std::string stateDir;
    bool json = false, force = false, level = false, expiry = false;
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument as the option's value and moves the loop index past it; returns
        // false when the option is the last argument.
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size())
                return false;
            into = args[++i];
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            m_out << Usage();
            return kDone;
        } else if (arg == "--state-dir") {
            if (!value(stateDir) || stateDir.empty())
                return Fail(kBadUsage, "--state-dir needs a directory");
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--force") {
            force = true;
        } else if (arg == "--level") {
            if (!value(m_level) || m_level.empty())
                return Fail(kBadUsage, "--level needs a number");
            level = true;
        } else if (arg == "--expiry") {
            if (!value(m_expiry) || m_expiry.empty())
                return Fail(kBadUsage, "--expiry needs a date YYYY-MM-DD");
            expiry = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Fail(kBadUsage, "unknown option " + arg);
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty())
        return Fail(kBadUsage, "no command");
    const std::string& command = words[0];
    const std::string sub = words.size() > 1 ? words[1] : "";
    const bool lists = (command == "account" && sub == "list") ||
                       (command == "domain" && sub == "list") || command == "sessions";
    if (command != "account" && command != "domain" && command != "sessions" &&
        command != "offer" && command != "kick")
        return Fail(kBadUsage, "unknown command " + command);
    // These checks come before any database is opened, so misuse exits with kBadUsage without
    // touching the state directory.
    if (json && !lists)
        return Fail(kBadUsage, "--json goes with account list, domain list and sessions");
    if (force && !(command == "offer" && sub == "set"))
        return Fail(kBadUsage, "--force goes with offer set");
    if ((level || expiry) && !(command == "domain" && sub == "add"))
        return Fail(kBadUsage, "--level and --expiry go with domain add");
    // STATE_DIRECTORY may list several folders separated by colons, and only the first is taken:
    // "/a:/b" gives "/a". Without it, the unit's folder is used only if it exists as a directory.
    if (stateDir.empty()) {
        const char* fromSystemd = std::getenv("STATE_DIRECTORY");
        struct stat info = {};
        if (fromSystemd && *fromSystemd) {
            stateDir = fromSystemd;
            stateDir = stateDir.substr(0, stateDir.find(':'));
        } else if (stat(kServiceStateDir, &info) == 0 && S_ISDIR(info.st_mode)) {
            stateDir = kServiceStateDir;
        }
    }
    if (stateDir.empty())
        return Fail(kBadUsage, std::string("--state-dir DIR is needed (there is no ") +
                                   kServiceStateDir + ")");

    std::string error;
    // Must come before SqliteStore::Open, so that the files are handed over before SQLite, running
    // as root, opens them.
    if (!KeepOwner(stateDir, error))
        return Fail(kFailed, error);
    auto store = SqliteStore::Open(stateDir, error);
    if (!store)
        return Fail(kFailed, error);
    if (command == "account")
        return Account(*store, words, json);
    if (command == "domain")
        return Domain(*store, words, json);
    if (command == "sessions")
        return Sessions(*store, words, json);
    if (command == "offer")
        return Offer(*store, words, force);
    // Only kick is left here, since every other command name was rejected above.
    return Kick(*store, words);
}

std::optional<std::string> QeldCtl::ReadPassword()
{
    return TerminalInput::Secret(m_inputFd, m_in, m_err, kMaxPassword);
}

int QeldCtl::Account(SqliteStore& store, const std::vector<std::string>& words, bool json)
{
    const std::string sub = words.size() > 1 ? words[1] : "";
    std::string error;
    // list takes exactly two words. With --json each entry also carries its number of domains,
    // fetched with one DomainsOf call per account.
    if (sub == "list") {
        if (words.size() != 2)
            return Fail(kBadUsage, "account list takes no name");
        const auto names = store.Accounts();
        if (json) {
            Json list = Json::array();
            for (const auto& name : names)
                list.push_back({{"name", name}, {"domains", store.DomainsOf(name).size()}});
            m_out << Dump(list) << '\n';
        } else {
            for (const auto& name : names)
                m_out << name << '\n';
        }
        return kDone;
    }
    if (sub != "add" && sub != "passwd" && sub != "remove")
        return Fail(kBadUsage, "account needs add, passwd, remove or list");
    if (words.size() != 3)
        return Fail(kBadUsage, "account " + sub + " needs one NAME");
    const std::string& name = words[2];
    // The name is checked for remove as well as add and passwd, so a malformed name is a usage
    // error rather than a store failure.
    if (!NameRules::IsAccountName(name))
        return Fail(kBadUsage, "an account name is 1 to 255 bytes without control characters");
    if (sub == "remove") {
        if (!store.RemoveAccount(name, error))
            return Fail(kFailed, error);
        m_out << "account " << name << " removed\n";
        return kDone;
    }
    // The password is asked for only after the name has passed, so a bad name never prompts. A
    // failed read and a password that breaks the rules give the same usage error.
    const auto password = ReadPassword();
    if (!password || !NameRules::IsPassword(*password))
        return Fail(kBadUsage, "a password is 1 to 255 bytes without control characters");
    if (sub == "add") {
        if (!store.AddAccount(name, *password, error))
            return Fail(kFailed, error);
        m_out << "account " << name << " added\n";
    } else {
        if (!store.SetPassword(name, *password, error))
            return Fail(kFailed, error);
        m_out << "password of " << name << " changed\n";
    }
    return kDone;
}

int QeldCtl::Domain(SqliteStore& store, const std::vector<std::string>& words, bool json)
{
    const std::string sub = words.size() > 1 ? words[1] : "";
    std::string error;
    if (sub == "add") {
        if (words.size() != 4)
            return Fail(kBadUsage, "domain add needs NAME and DOMAIN");
        Store::Domain domain;
        domain.account = words[2];
        if (!NameRules::IsAccountName(domain.account))
            return Fail(kBadUsage, "an account name is 1 to 255 bytes without control characters");
        // The normalised form, not the typed text, is stored and echoed back.
        const auto name = NameRules::NormalDomain(words[3]);
        if (!name)
            return Fail(kBadUsage, "not a domain name: " + words[3]);
        domain.name = *name;
        // Without --level the level is 0; with one, Level must accept it, so "--level 300" fails
        // here with kBadUsage.
        const std::optional<int> level = m_level.empty() ? std::optional<int>(0) : Level(m_level);
        if (!level)
            return Fail(kBadUsage, "--level needs a number from 0 to 255");
        domain.level = *level;
        // An empty expiry is allowed and stored empty, and the text listing shows it as "-".
        if (!m_expiry.empty() && !NameRules::IsDate(m_expiry))
            return Fail(kBadUsage, "--expiry needs a date YYYY-MM-DD");
        domain.expiry = m_expiry;
        if (!store.AddDomain(domain, error))
            return Fail(kFailed, error);
        m_out << "domain " << domain.name << " added to " << domain.account << '\n';
        return kDone;
    }
    if (sub == "remove") {
        if (words.size() != 3)
            return Fail(kBadUsage, "domain remove needs one DOMAIN");
        const auto name = NameRules::NormalDomain(words[2]);
        if (!name)
            return Fail(kBadUsage, "not a domain name: " + words[2]);
        if (!store.RemoveDomain(*name, error))
            return Fail(kFailed, error);
        m_out << "domain " << *name << " removed\n";
        return kDone;
    }
    if (sub != "list")
        return Fail(kBadUsage, "domain needs add, remove or list");
    if (words.size() > 3)
        return Fail(kBadUsage, "domain list takes at most one NAME");
    std::vector<Store::Domain> domains;
    // An account with no domains lists nothing and succeeds, while an unknown account fails with
    // kFailed; looking the name up in Accounts tells the two apart.
    if (words.size() == 3) {
        const std::string& account = words[2];
        if (!NameRules::IsAccountName(account))
            return Fail(kBadUsage, "an account name is 1 to 255 bytes without control characters");
        const auto accounts = store.Accounts();
        if (std::find(accounts.begin(), accounts.end(), account) == accounts.end())
            return Fail(kFailed, "no account " + account);
        domains = store.DomainsOf(account);
    } else {
        domains = store.AllDomains();
    }
    if (json) {
        Json list = Json::array();
        for (const auto& d : domains)
            list.push_back({{"name", d.name},
                            {"account", d.account},
                            {"level", d.level},
                            {"expiry", d.expiry},
                            {"address", d.address},
                            {"claimedBy", d.claimedBy},
                            {"machine", d.machine},
                            {"live", d.live}});
        m_out << Dump(list) << '\n';
        return kDone;
    }
    // One tab-separated line per domain; claimedBy appears only in the JSON form.
    for (const auto& d : domains)
        m_out << d.name << '\t' << d.account << "\tlevel " << d.level << "\texpiry "
              << OrDash(d.expiry) << "\taddress " << OrDash(d.address) << "\tmachine "
              << OrDash(d.machine) << '\t' << (d.live ? "live" : "idle") << '\n';
    return kDone;
}

int QeldCtl::Sessions(SqliteStore& store, const std::vector<std::string>& words, bool json)
{
    if (words.size() != 1)
        return Fail(kBadUsage, "sessions takes no arguments");
    const auto sessions = store.Sessions();
    if (json) {
        Json list = Json::array();
        for (const auto& s : sessions)
            list.push_back({{"key", s.key},
                            {"account", s.account},
                            {"machine", s.machine},
                            {"address", s.address},
                            {"port", s.port},
                            {"startedMs", s.startedMs},
                            {"lastHeartbeatMs", s.lastHeartbeatMs}});
        m_out << Dump(list) << '\n';
        return kDone;
    }
    // Times are printed as the raw millisecond numbers the store returns, the same values that
    // startedMs and lastHeartbeatMs carry in JSON.
    for (const auto& s : sessions)
        m_out << s.key << '\t' << s.account << '\t' << OrDash(s.machine) << '\t' << s.address << ':'
              << s.port << "\tstarted " << s.startedMs << "\theartbeat " << s.lastHeartbeatMs
              << '\n';
    return kDone;
}

int QeldCtl::Offer(SqliteStore& store, const std::vector<std::string>& words, bool force)
{
    const std::string sub = words.size() > 1 ? words[1] : "";
    std::string error;
    // For clear, this default Offer goes to SetOffer unchanged; its empty version is what the
    // message at the end tests to tell clear from set.
    Store::Offer offer;
    if (sub == "clear") {
        if (words.size() != 2)
            return Fail(kBadUsage, "offer clear takes no arguments");
    } else if (sub == "set") {
        if (words.size() != 4)
            return Fail(kBadUsage, "offer set needs VERSION and URL");
        offer.version = words[2];
        offer.url = words[3];
        offer.force = force;
        // The version is held to the password rule, which the message spells out: 1 to 255 bytes
        // without control characters.
        if (!NameRules::IsPassword(offer.version))
            return Fail(kBadUsage, "a version is 1 to 255 bytes without control characters");
        if (!NameRules::IsUrl(offer.url))
            return Fail(kBadUsage, "not an http or https URL: " + offer.url);
    } else {
        return Fail(kBadUsage, "offer needs set or clear");
    }
    if (!store.SetOffer(offer, error))
        return Fail(kFailed, error);
    if (offer.version.empty())
        m_out << "offer cleared\n";
    else
        m_out << "offer " << offer.version << ' ' << offer.url << (offer.force ? " forced" : "")
              << '\n';
    return kDone;
}

int QeldCtl::Kick(SqliteStore& store, const std::vector<std::string>& words)
{
    // An empty KEY, as from kick "", is a usage error and never reaches the store.
    if (words.size() != 2 || words[1].empty())
        return Fail(kBadUsage, "kick needs one KEY");
    std::string error;
    if (!store.KickSession(words[1], error))
        return Fail(kFailed, error);
    m_out << "session " << words[1] << " ended\n";
    return kDone;
}
