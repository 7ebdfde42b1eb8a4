#pragma once

#include <string>

struct LoginReply;

// The engine's reports. Called on the engine thread: copy what is needed and hand the
// work to your own thread; never call back into the engine's waiting operations.
class SessionObserver
{
public:
    virtual void OnLoginFailed(const std::string& message) = 0;
    // The reply is valid only during the call.
    virtual void OnLoginSucceeded(const LoginReply& reply) = 0;
    virtual void OnSessionReset() = 0;
    // 0 when the router port mapping succeeded, -1 when it failed.
    virtual void OnLoginStarted(int mappingResult) = 0;
    virtual ~SessionObserver() = default;
};
