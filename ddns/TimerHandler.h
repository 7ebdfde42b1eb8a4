/*
 * A one-method interface: implementers receive calls through OnTimer.
 */
#pragma once

class TimerHandler
{
public:
    virtual void OnTimer() = 0;
    virtual ~TimerHandler() = default;
};
