/*
 * Runs knotd as a child process for tests. Start writes a zone file and a configuration into a
 * fresh folder under /tmp, then forks and execs knotd and polls the zone's SOA serial until the
 * server answers. Serial and AddressOf query the server with kdig over TCP on its port and parse
 * the text it prints. The destructor stops the process and removes the folder.
 */
#include "tests/core/server/KnotServer.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

namespace fs = std::filesystem;

bool KnotServer::Start(std::string& why)
{
    if (!HaveProgram("knotd")) {
        why = "knotd (knot) is not installed";
        return false;
    }
    char tmpl[] = "/tmp/qeld-knot-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    m_dir = tmpl;
    m_port = FreePort();
    fs::create_directories(m_dir / "db");
    // The zone starts at SOA serial 1 with a TTL of 60, which is why Serial reads 1 once knotd
    // serves the zone and AddressOf returns TTLs of 60.
    std::ofstream(m_dir / (std::string(kKnotZone) + ".zone"))
        << "$ORIGIN " << kKnotZone << ".\n$TTL 60\n"
        << "@ SOA ns1.example.test. hostmaster.example.test. 1 3600 600 604800 60\n"
        << "@ NS ns1.example.test.\n";
    const std::string dir = m_dir.string();
    // The key and acl entries let only messages signed with kKnotKeyName update the zone.
    std::ofstream(m_dir / "knot.conf")
        << "server:\n    rundir: \"" << dir << "\"\n    listen: 127.0.0.1@" << m_port << "\n"
        << "log:\n  - target: stderr\n    any: warning\n"
        << "database:\n    storage: \"" << dir << "/db\"\n"
        << "control:\n    listen: \"" << dir << "/knot.sock\"\n"
        << "key:\n  - id: " << kKnotKeyName
        << "\n    algorithm: hmac-sha256\n    secret: " << kKnotSecret << "\n"
        << "acl:\n  - id: updates\n    key: " << kKnotKeyName << "\n    action: update\n"
        << "template:\n  - id: default\n    storage: \"" << dir << "\"\n    zonefile-sync: -1\n"
        << "zone:\n  - domain: " << kKnotZone << "\n    file: \"" << kKnotZone
        << ".zone\"\n    acl: updates\n";
    m_pid = fork();
    if (m_pid == 0) {
        const std::string conf = dir + "/knot.conf";
        execlp("knotd", "knotd", "-c", conf.c_str(), static_cast<char*>(nullptr));
        // This is reached only when exec fails; _exit ends the child without running the parent's
        // atexit handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    // Ready when it answers for the zone; bounded by count, each try by kdig's timeout.
    for (int i = 0; i < 50; ++i) {
        if (Serial() > 0)
            return true;
        int status = 0;
        // A child that has already ended is reaped here, and m_pid is cleared so that the
        // destructor sends it no signal.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            why = "knotd ended at start";
            return false;
        }
        usleep(100 * 1000); // waiting for a process to come up, not timing a behaviour
    }
    why = "knotd did not answer";
    return false;
}

KnotServer::~KnotServer()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    if (!m_dir.empty())
        fs::remove_all(m_dir);
}

DigResult KnotServer::Dig(const std::string& args) const
{
    return RunDig("@127.0.0.1 -p " + std::to_string(m_port) + " +tcp " + args);
}

long KnotServer::Serial() const
{
    // With +short the SOA fields print on one line, and the third field is the serial. Any failure
    // or mismatch reads as 0, which Start takes to mean the server is not ready.
    const DigResult dig = Dig(std::string(kKnotZone) + " SOA +short");
    std::smatch m;
    static const std::regex soa(R"(^\S+ \S+ (\d+) )");
    if (dig.exitCode != 0 || !std::regex_search(dig.output, m, soa))
        return 0;
    return std::stol(m[1]);
}

std::string KnotServer::AddressOf(const std::string& name) const
{
    const DigResult dig = Dig(name + " A +noall +answer");
    std::smatch m;
    static const std::regex a(R"((\d+)\s+IN\s+A\s+(\S+))");
    if (!std::regex_search(dig.output, m, a))
        return "";
    return m[1].str() + " " + m[2].str();
}

} // namespace test
