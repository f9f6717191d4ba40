/*
 * Gives an input a path that can be opened and read at any position. Names that stat finds to be
 * neither a FIFO nor a character device pass through unchanged; the others, and standard input,
 * are copied into an unnamed temporary file reached through /proc/self/fd. Call prepare before
 * path or bytes, and keep the InputSource alive while the path is in use: its descriptor is what
 * keeps the temporary there.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/fd.h"
#include "host/avformat.h"
#include "input/input.h"
#include "open_error.h"
#include "plugin_conventions.h"

namespace {

constexpr size_t COPY_BYTES = 1 << 18;

} // namespace

bool names_own_stdin(const std::string &name)
{
    return name == "-" || name == "/dev/stdin" || name == "/dev/fd/0" || name == "/proc/self/fd/0";
}

InputSource::~InputSource()
{
    if (spool_fd >= 0)
        ::close(spool_fd);
}

int64_t InputSource::bytes() const
{
    struct stat st;
    return stat(open_path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool InputSource::prepare(const std::string &name, Failure &why)
{
    open_path = name;
    int in = -1;
    if (names_own_stdin(name)) {
        in = STDIN_FILENO;
    } else {
        struct stat st;
        if (stat(name.c_str(), &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))
            return true; // the framework opens it, and says why when it cannot
        in = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return system_failure(errno, why);
    }
    struct Closer {
        int fd;
        ~Closer() { if (fd != STDIN_FILENO) ::close(fd); }
    } closer{in};

    const char *tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    // O_TMPFILE makes a file without a name, so it goes with its last descriptor, even when the
    // process is killed.
    spool_fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const std::string spool_error = "cannot hold the stream in a temporary file in " + dir + ": ";
    if (spool_fd < 0)
        return system_failure(errno, why, spool_error);
    // The first bytes after any ID3v2 tag decide at once: a stream that nothing recognises
    // (/dev/zero) is not read on.
    std::vector<uint8_t> buf(COPY_BYTES);
    int64_t total = 0;
    int64_t decide_at = HOST_PROBE_SIZE; // bytes the probe reads, past any ID3v2 tag
    bool decided = false;
    for (;;) {
        ssize_t n = read_fully(in, buf.data(), buf.size());
        if (n < 0)
            return system_failure(errno, why);
        // A tag of 3000 bytes at the start puts the decision 3000 bytes later.
        if (total == 0 && n > 0)
            decide_at += host_id3v2_size(buf.data(), static_cast<int>(n));
        // Tested before the write, so the temporary never grows past the limit.
        if (total + n > LARGEST_INPUT_BYTES)
            return open_failure(HOST_ERROR_TOO_LARGE, why);
        if (!write_fully(spool_fd, buf.data(), static_cast<size_t>(n)))
            return system_failure(errno, why, spool_error);
        total += n;
        // A stream that ends before the deciding size, even an empty one, is still probed once, at
        // its end.
        if (!decided && (total >= decide_at || n == 0)) {
            if (!host_probe_descriptor(spool_fd, nullptr))
                return open_failure(HOST_ERROR_UNKNOWN_FORMAT, why);
            decided = true;
        }
        if (n == 0)
            break;
    }
    open_path = "/proc/self/fd/" + std::to_string(spool_fd);
    return true;
}
