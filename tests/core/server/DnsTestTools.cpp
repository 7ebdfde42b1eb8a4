/*
 * Helpers shared by the DNS tests. RunDig runs kdig through a shell and collects its combined
 * output and exit status, and HaveProgram asks the shell whether a command exists. MakeQuery
 * builds a query with libldns and copies its wire bytes into a vector, and test::FreePort finds a
 * loopback UDP port.
 */
#include "tests/core/server/DnsTestTools.h"

#include <ldns/ldns.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

DigResult RunDig(const std::string& args)
{
    DigResult result;
    // The +norec flag, a two-second timeout and no retries bound each call, and 2>&1 puts kdig's
    // own errors into output as well.
    FILE* pipe = popen(("kdig +norec +timeout=2 +retry=0 " + args + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buf[4096];
    std::size_t got = 0;
    while ((got = fread(buf, 1, sizeof(buf), pipe)) > 0)
        result.output.append(buf, got);
    const int status = pclose(pipe);
    // A kdig ended by a signal reports -1, the same value left when the shell could not be started
    // at all.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool HaveProgram(const std::string& name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::uint8_t> MakeQuery(const std::string& name, int type, std::uint16_t id, int opcode,
                                    int klass)
{
    ldns_pkt* pkt =
        ldns_pkt_query_new(ldns_dname_new_frm_str(name.c_str()), static_cast<ldns_rr_type>(type),
                           static_cast<ldns_rr_class>(klass), 0);
    ldns_pkt_set_id(pkt, id);
    ldns_pkt_set_opcode(pkt, static_cast<ldns_pkt_opcode>(opcode));
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    ldns_pkt2wire(&wire, pkt, &size);
    std::vector<std::uint8_t> out(wire, wire + size);
    free(wire);
    ldns_pkt_free(pkt);
    return out;
}

namespace test {

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is zero from the value initialisation, so bind lets the kernel choose a port, which
    // getsockname reads back before the socket is closed.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

} // namespace test
