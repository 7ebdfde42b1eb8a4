#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// The qelwire command line: seals, opens, builds and decodes datagrams for people who
// debug the protocol from captured traffic. Returns the exit code: 0, or 2 for bad input
// with one line on err.
class WireTool
{
public:
    WireTool(std::ostream& out, std::ostream& err) : m_out(out), m_err(err) {}

    int Run(const std::vector<std::string>& args);

private:
    int Seal(const std::vector<std::string>& args);
    int Open(const std::vector<std::string>& args);
    int Decode(const std::vector<std::string>& args);
    int Login(const std::vector<std::string>& args);
    int SessionKeyDatagram(const std::string& command, const std::vector<std::string>& args);
    int Fail(const std::string& message);

    std::ostream& m_out;
    std::ostream& m_err;
};
