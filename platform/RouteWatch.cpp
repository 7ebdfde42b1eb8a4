/*
 * Watches the kernel's routing netlink groups. Open binds a non-blocking socket to link, IPv4
 * address and IPv4 route events, and Drain empties its queue, telling whether any of those changes
 * arrived.
 */
#include "platform/RouteWatch.h"

#include <cerrno>
#include <cstddef>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

RouteWatch::~RouteWatch()
{
    Close();
}

bool RouteWatch::Open()
{
    // Open may be called again; it drops the old socket first.
    Close();
    m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (m_fd < 0)
        return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        Close();
        return false;
    }
    return true;
}

void RouteWatch::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

bool RouteWatch::Drain()
{
    bool changed = false;
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        sockaddr_nl from{};
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // The socket is non-blocking, so the loop ends at EAGAIN once the queue is empty.
        const ssize_t n = recvmsg(m_fd, &message, 0);
        if (n < 0) {
            // Reports the kernel could not queue: look at the state all the same.
            if (errno == ENOBUFS) {
                changed = true;
                continue;
            }
            break;
        }
        // Only the kernel speaks for the kernel.
        if (from.nl_pid != 0 || message.msg_namelen != sizeof from)
            continue;
        // The walk of NLMSG_OK and NLMSG_NEXT, without their mixed-sign comparisons.
        const auto size = static_cast<std::size_t>(n);
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + at);
            // A length shorter than a header, or one that runs past the received bytes, ends the
            // walk of this datagram; the next datagram is still read.
            if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > size - at)
                break;
            // This is the aligned step to the next message. When it runs past size, the loop
            // condition stops the walk.
            at += NLMSG_ALIGN(header->nlmsg_len);
            switch (header->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
            case RTM_NEWADDR:
            case RTM_DELADDR:
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                changed = true;
                break;
            default:
                break;
            }
        }
    }
    return changed;
}
