/*
 * Reads a file through a 128 KiB buffer and tracks the position itself. The caller's position is
 * buf_base + buf_pos, while the descriptor's own offset stands at buf_base + buf_len; reads and
 * seeks must keep both true. Once released, a context refuses reads and seeks, but its descriptor
 * stays open until host_io_close.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/avformat.h"

namespace {

// libFLAC reads a few KiB at a time: one system call serves many of its reads.
constexpr int IO_BUFFER_SIZE = 1 << 17;

// Reads at most size bytes at the file's current offset, retrying interrupted calls.
ssize_t read_fd(int fd, unsigned char *buf, size_t size)
{
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

} // namespace

int host_io_open(ByteIOContext *pb, const char *filename)
{
    std::memset(pb, 0, sizeof *pb);
    // Zero is a valid descriptor, so a context without a file holds -1; closing it after a failed
    // open then touches no descriptor.
    pb->handle.fd = -1;
    int fd = ::open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? HOST_ERROR_NOT_FOUND : -(errno ? errno : EIO);
    struct stat st;
    // Opening a directory read-only can succeed, so it is turned away here.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return HOST_ERROR_INVALID;
    }
    pb->buffer = static_cast<unsigned char *>(std::malloc(IO_BUFFER_SIZE));
    if (!pb->buffer) {
        ::close(fd);
        return HOST_ERROR_NOMEM;
    }
    pb->buffer_size = IO_BUFFER_SIZE;
    // Stored only once nothing more can fail: the error paths above close fd themselves, and
    // host_io_close must not close it again.
    pb->handle.fd = fd;
    // Files are read as they were when opened; the end test, run before every read, needs no system call.
    pb->handle.size = st.st_size;
    return 0;
}

void host_io_close(ByteIOContext *pb)
{
    if (pb->handle.fd >= 0)
        ::close(pb->handle.fd);
    std::free(pb->buffer);
    std::memset(pb, 0, sizeof *pb);
    pb->handle.fd = -1;
}

int host_io_read(ByteIOContext *pb, unsigned char *buf, int size)
{
    if (!pb || pb->handle.fd < 0 || pb->released || size <= 0 || !buf)
        return 0;
    int done = 0;
    // Loops because one read may bring less than asked. A result below size means the file ended
    // or a read failed, and error tells which.
    while (done < size) {
        int avail = pb->buf_len - pb->buf_pos;
        if (avail > 0) {
            int n = avail < size - done ? avail : size - done;
            std::memcpy(buf + done, pb->buffer + pb->buf_pos, static_cast<size_t>(n));
            pb->buf_pos += n;
            done += n;
            continue;
        }
        // The buffer is used up here, so this is both the caller's position and the descriptor's
        // offset.
        int64_t pos = pb->buf_base + pb->buf_len;
        int want = size - done;
        // Large reads go straight to the caller's buffer.
        if (want >= pb->buffer_size) {
            ssize_t n = read_fd(pb->handle.fd, buf + done, static_cast<size_t>(want));
            if (n <= 0) {
                pb->error = n < 0;
                break;
            }
            done += static_cast<int>(n);
            // The buffer stays empty and its base moves past the bytes delivered: from position
            // 131072, a direct read of 200000 bytes leaves base and position at 331072.
            pb->buf_base = pos + n;
            pb->buf_pos = pb->buf_len = 0;
            continue;
        }
        ssize_t n = read_fd(pb->handle.fd, pb->buffer, static_cast<size_t>(pb->buffer_size));
        if (n <= 0) {
            pb->error = n < 0;
            break;
        }
        pb->buf_base = pos;
        pb->buf_pos = 0;
        pb->buf_len = static_cast<int>(n);
    }
    return done;
}

int64_t host_io_seek(ByteIOContext *pb, int64_t offset, int whence)
{
    if (!pb || pb->handle.fd < 0 || pb->released)
        return -1;
    int64_t target;
    switch (whence) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        // Counts from the caller's position, not the descriptor's offset, which is ahead by the
        // unread bytes in the buffer.
        target = host_io_tell(pb) + offset;
        break;
    case SEEK_END: {
        int64_t size = host_handle_size(&pb->handle);
        if (size < 0)
            return -1;
        target = size + offset;
        break;
    }
    default:
        return -1;
    }
    if (target < 0)
        return -1;
    // Inside the buffer: move the cursor only.
    if (target >= pb->buf_base && target <= pb->buf_base + pb->buf_len) {
        // With base 131072, seeking to 140000 sets buf_pos to 8928. A target right at the buffer's
        // end also counts as inside: the next read refills from there.
        pb->buf_pos = static_cast<int>(target - pb->buf_base);
        return target;
    }
    // A failed lseek leaves the buffer and position as they were.
    if (::lseek(pb->handle.fd, target, SEEK_SET) < 0)
        return -1;
    pb->buf_base = target;
    pb->buf_pos = pb->buf_len = 0;
    return target;
}

int64_t host_io_tell(ByteIOContext *pb)
{
    if (!pb || pb->handle.fd < 0)
        return -1;
    return pb->buf_base + pb->buf_pos;
}

HostHandle *host_io_handle(ByteIOContext *pb)
{
    return pb ? &pb->handle : nullptr;
}

int64_t host_handle_size(HostHandle *handle)
{
    if (!handle || handle->fd < 0)
        return -1;
    return handle->size;
}

int host_io_release(ByteIOContext *pb)
{
    if (!pb)
        return HOST_ERROR_INVALID;
    // Detach only: the file is closed once, with the input.
    pb->released = 1;
    return 0;
}
