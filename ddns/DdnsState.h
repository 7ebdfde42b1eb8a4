#pragma once

#include <cstddef>
#include <string>

// A session state run by the engine: logging in, or keeping the session with heartbeats.
class DdnsState
{
public:
    virtual ~DdnsState() = default;
    virtual void Start() = 0;
    // Removes the state's timers; the engine deletes a state only after this.
    virtual void Stop() = 0;
    virtual void OnDatagram(const char* data, size_t length, const std::string& address,
                            int port) = 0;
};
