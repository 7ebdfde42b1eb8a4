#pragma once

#include <string_view>

// Holds a name in the abstract Unix socket namespace for as long as the process lives.
// The kernel frees the name when the process dies, however it dies. The socket listens:
// ControlServer answers on it.
class SingleInstance
{
public:
    SingleInstance() = default;
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another process holds the name or the name cannot be taken.
    bool Acquire(std::string_view name);
    // The listening socket while the name is held, else -1.
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};
