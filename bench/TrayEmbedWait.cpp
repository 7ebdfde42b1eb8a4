// Starts a program and says how long it took until a window of its own was docked into
// a system tray: the tray reparents the icon's window away from the root, which the X
// server reports to whoever watches the root's substructure. Used by bench/tray-timing.
//
//   trayembedwait [--timeout MS] -- PROGRAM [ARG...]
//
// Prints "PID MICROSECONDS" once the icon is docked and keeps running until the program
// ends (so its caller can stop it by PID and reap it through this one). Exit codes: 0 the
// icon came, 1 no icon within the time limit, 2 the program ended first, 3 bad usage, no
// display or no tray. It waits for the tray to be up before it starts the program.
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int64_t NowUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

struct FreeDeleter
{
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

xcb_atom_t Atom(xcb_connection_t* c, const char* name)
{
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The window's _NET_WM_PID, or 0 when it has none (or is already gone).
uint32_t WindowPid(xcb_connection_t* c, xcb_window_t window, xcb_atom_t pidAtom)
{
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4)
        return 0;
    uint32_t pid = 0;
    std::memcpy(&pid, xcb_get_property_value(reply.get()), sizeof pid);
    return pid;
}

// How the program ended, for the caller's log.
void ReportEnd(int status)
{
    if (WIFEXITED(status))
        std::fprintf(stderr, "the program ended with exit code %d\n", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        std::fprintf(stderr, "the program ended on signal %d\n", WTERMSIG(status));
}

int Usage()
{
    std::fprintf(stderr, "usage: trayembedwait [--timeout MS] -- PROGRAM [ARG...]\n");
    return 3;
}

} // namespace

int main(int argc, char** argv)
{
    long timeoutMs = 10000;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--") {
            ++first;
            break;
        }
        if (arg == "--timeout" && first + 1 < argc) {
            char* end = nullptr;
            timeoutMs = std::strtol(argv[++first], &end, 10);
            if (*end != '\0' || timeoutMs <= 0 || timeoutMs > 600000)
                return Usage();
        } else {
            return Usage();
        }
    }
    if (first >= argc)
        return Usage();

    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 3;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;
    const xcb_atom_t pidAtom = Atom(c, "_NET_WM_PID");
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    if (Reply<xcb_generic_error_t> error(xcb_request_check(
            c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask)));
        error) {
        std::fprintf(stderr, "cannot watch the root window (X error %d)\n", error->error_code);
        return 3;
    }
    // A tray that is still starting would add its own delay to the program's.
    const std::string trayName = "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber);
    const xcb_atom_t trayAtom = Atom(c, trayName.c_str());
    const int64_t trayDeadline = NowUs() + timeoutMs * 1000;
    for (;;) {
        Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, trayAtom), nullptr));
        if (owner && owner->owner != XCB_WINDOW_NONE)
            break;
        if (NowUs() > trayDeadline) {
            std::fprintf(stderr, "no system tray within %ld ms\n", timeoutMs);
            return 3;
        }
        usleep(10000);
    }
    const int xfd = xcb_get_file_descriptor(c);
    fcntl(xfd, F_SETFD, FD_CLOEXEC);

    // The clock starts just before the fork: the fork and exec are part of the start.
    const int64_t start = NowUs();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 3;
    }
    if (child == 0) {
        execvp(argv[first], argv + first);
        std::perror(argv[first]);
        _exit(127);
    }

    const int64_t deadline = start + timeoutMs * 1000;
    int code = 1;
    while (code == 1) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            ReportEnd(status);
            return 2;
        }
        // Drain everything queued before sleeping: poll sees only what is still unread.
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            const Reply<xcb_generic_event_t> event(raw);
            const int64_t seen = NowUs();
            if ((event->response_type & 0x7f) != XCB_REPARENT_NOTIFY)
                continue;
            const auto* moved = reinterpret_cast<const xcb_reparent_notify_event_t*>(raw);
            if (moved->parent == root ||
                WindowPid(c, moved->window, pidAtom) != static_cast<uint32_t>(child))
                continue;
            std::printf("%d %lld\n", static_cast<int>(child), static_cast<long long>(seen - start));
            std::fflush(stdout);
            code = 0;
            break;
        }
        if (code == 0)
            break;
        if (xcb_connection_has_error(c)) {
            std::fprintf(stderr, "the display went away\n");
            break;
        }
        const int64_t left = deadline - NowUs();
        if (left <= 0) {
            std::fprintf(stderr, "no tray icon within %ld ms\n", timeoutMs);
            break;
        }
        // Child exits are noticed within 50 ms; X events wake the poll at once.
        pollfd watch{xfd, POLLIN, 0};
        const int sliceMs = static_cast<int>(left / 1000 < 50 ? left / 1000 + 1 : 50);
        if (poll(&watch, 1, sliceMs) < 0 && errno != EINTR) {
            std::perror("poll");
            break;
        }
    }
    if (code == 1)
        std::printf("%d -\n", static_cast<int>(child));
    std::fflush(stdout);
    xcb_disconnect(c);

    // Stays the program's parent until it ends, so that it is reaped.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return code;
}
