#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void SyncDirectoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The temporary file has one fixed name, so that a process killed before its rename leaves
// at most this one file behind, which the next replacement takes over. The lock keeps two
// writers apart; one that gets the lock after the other's rename holds the renamed file,
// not the temporary one, and starts again. O_NONBLOCK: a FIFO put there must not hang us.
int LockedTemporary(const std::string& temp, mode_t mode)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd =
            open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
        if (fd < 0) {
            // Left by a run as another user, or a link or a FIFO put there: the folder is
            // ours, so the name is too.
            const bool foreign = errno == EACCES || errno == ELOOP || errno == ENXIO;
            if (foreign && attempt == 0 && unlink(temp.c_str()) == 0)
                continue;
            return -1;
        }
        struct stat held
        {
        };
        struct stat named
        {
        };
        const bool current = flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 &&
                             lstat(temp.c_str(), &named) == 0 && SameFile(held, named);
        // Only a plain file of our own is emptied: another name of it (a hard link) or
        // another owner's file would be written through, so such a one is taken away.
        const bool ours = S_ISREG(held.st_mode) && held.st_nlink == 1 && held.st_uid == geteuid();
        if (current && ours && ftruncate(fd, 0) == 0)
            return fd;
        const int error = errno;
        close(fd);
        if (current && !ours && attempt == 0 && unlink(temp.c_str()) == 0)
            continue;
        if (current) {
            errno = ours ? error : EEXIST;
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

} // namespace

bool ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode,
                           const std::function<void()>& beforeRename)
{
    const std::string temp = path + ".tmp";
    const int fd = LockedTemporary(temp, mode);
    if (fd < 0)
        return false;
    auto fail = [&] {
        // The caller reports errno: the clean-up must not change it.
        const int error = errno;
        unlink(temp.c_str());
        close(fd);
        errno = error;
        return false;
    };
    if (fchmod(fd, mode) != 0 || !WriteAll(fd, data) || fsync(fd) != 0)
        return fail();
    if (beforeRename)
        beforeRename();
    // Renamed while the lock is held, so that no other writer truncates it first.
    if (rename(temp.c_str(), path.c_str()) != 0)
        return fail();
    close(fd);
    SyncDirectoryOf(path);
    return true;
}
