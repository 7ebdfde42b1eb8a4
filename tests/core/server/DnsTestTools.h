#pragma once

#include <cstdint>
#include <string>
#include <vector>

// kdig's output for the arguments, with its exit code; empty when kdig is missing.
struct DigResult
{
    int exitCode = -1;
    std::string output;
};
DigResult RunDig(const std::string& args);
bool HaveProgram(const std::string& name);

// A query built with libldns, on the wire.
std::vector<std::uint8_t> MakeQuery(const std::string& name, int type, std::uint16_t id,
                                    int opcode = 0, int klass = 1);

namespace test {

// A free UDP port on 127.0.0.1 (free when asked; the caller binds it soon after).
int FreePort();

} // namespace test
