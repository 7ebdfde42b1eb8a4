#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

class SqliteStore;

// qeldctl's commands on the state directory's database; qeld need not run, the database is
// where the two meet. Exit codes: 0 done, 1 failed, 2 bad usage, with one line on stderr.
class QeldCtl
{
public:
    static constexpr int kDone = 0;
    static constexpr int kFailed = 1;
    static constexpr int kBadUsage = 2;

    // Passwords come from inputFd: a terminal is asked without echo, else one line is read.
    QeldCtl(std::istream& in, int inputFd, std::ostream& out, std::ostream& err);

    int Run(const std::vector<std::string>& args);
    static std::string Usage();

private:
    int Fail(int code, const std::string& text);
    int Account(SqliteStore& store, const std::vector<std::string>& words, bool json);
    int Domain(SqliteStore& store, const std::vector<std::string>& words, bool json);
    int Sessions(SqliteStore& store, const std::vector<std::string>& words, bool json);
    int Offer(SqliteStore& store, const std::vector<std::string>& words, bool force);
    int Kick(SqliteStore& store, const std::vector<std::string>& words);
    std::optional<std::string> ReadPassword();

    std::istream& m_in;
    int m_inputFd;
    std::ostream& m_out;
    std::ostream& m_err;
    std::string m_level;
    std::string m_expiry;
};
