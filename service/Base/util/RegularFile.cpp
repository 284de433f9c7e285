/*
 * Opens a path and checks the type on the open descriptor, so the file checked is the file read.
 * ReadRegularFile takes its descriptor from there, collects blocks up to the limit and closes it;
 * on failure the text is left empty.
 */
#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int OpenRegularFile(const char* path, bool followLink)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK keeps the open from waiting for the writer of a pipe; it is taken off again once
    // the file proves regular.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return -1;
    struct stat st {};
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    } else {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
    }
    if (err == 0) return fd;
    close(fd);
    // Set after close, which may change errno itself.
    errno = err;
    return -1;
}

int ReadRegularFile(const char* path, size_t maxBytes, std::string& text, bool followLink)
{
    text.clear();
    int fd = OpenRegularFile(path, followLink);
    if (fd < 0) return errno;
    int rc = 0;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = EIO;
            break;
        }
        if (n == 0) break;
        // Checked before appending, so the text never exceeds maxBytes; a file of exactly that
        // size passes.
        if (text.size() + static_cast<size_t>(n) > maxBytes) {
            rc = EFBIG;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (rc != 0) text.clear();
    return rc;
}
