/*
 * An interface for socket readiness events, whose flags are combinable bits.
 */
#pragma once

class SocketHandler
{
public:
    static constexpr int kRead = 1;
    static constexpr int kWrite = 2;
    static constexpr int kError = 4;

    virtual ~SocketHandler() = default;
    virtual void OnEvent(int flags) = 0;
};
