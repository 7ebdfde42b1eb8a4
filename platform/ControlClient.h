#pragma once

#include <string>

// Asks a running client over its single-instance socket (see ControlServer).
class ControlClient
{
public:
    enum class Result
    {
        Answered,
        NotRunning, // nobody holds the name
        Failed      // the client did not answer in time, or the answer was cut off
    };

    // The answer without its final newline.
    static Result Ask(const std::string& name, const std::string& command, std::string& answer,
                      int timeoutMs = 3000);
};
