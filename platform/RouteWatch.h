#pragma once

// The kernel's own word on links, IPv4 addresses and routes (rtnetlink), so that the
// network watch wakes when something changes instead of asking every two seconds.
class RouteWatch
{
public:
    RouteWatch() = default;
    ~RouteWatch();
    RouteWatch(const RouteWatch&) = delete;
    RouteWatch& operator=(const RouteWatch&) = delete;

    // False when the socket cannot be had; the caller then asks on a timer as before.
    bool Open();
    void Close();
    // Readable when the kernel reported a change.
    int Fd() const { return m_fd; }
    // Reads what is waiting without blocking; true when any of it was a change of a link,
    // an IPv4 address or a route (or the kernel dropped reports: something may have
    // changed).
    bool Drain();

private:
    int m_fd = -1;
};
