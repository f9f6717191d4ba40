/*
 * Repeats read and write until the whole count is moved, since one call may move less, and tries
 * again when a signal interrupts a call.
 */
#include "common/fd.h"

#include <unistd.h>

#include <cerrno>

bool write_fully(int fd, const uint8_t *data, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // A write that returns 0 reports no error of its own; EIO gives the caller a reason to
            // print.
            if (w == 0)
                errno = EIO;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

ssize_t read_fully(int fd, uint8_t *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, buf + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}
