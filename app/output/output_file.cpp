#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/fd.h"
#include "output_file.h"

namespace {

constexpr int MAX_SYMLINK_HOPS = 40; // as the kernel allows

// What a signal must remove. The lock is held from a file's creation to its registration and
// from its rename to its removal here, so a signal never removes a finished output.
struct Partials {
    std::mutex lock;
    std::vector<std::string> paths;
};

Partials &partials()
{
    // Never destroyed: the signal thread may use it while the process exits.
    static Partials &p = *new Partials;
    return p;
}

// Removes a half-written output; where the folder forbids that (a file rewritten in place),
// empties it, so that no truncated audio poses as a whole file.
void remove_partial(const std::string &path, bool in_place)
{
    if (::unlink(path.c_str()) != 0 && in_place) {
        int ignored = ::truncate(path.c_str(), 0);
        (void)ignored;
    }
}

void forget(const std::string &path)
{
    auto &v = partials().paths;
    v.erase(std::remove(v.begin(), v.end(), path), v.end());
}

std::string cannot_write(const std::string &name, int error)
{
    return "cannot write " + name + ": " + std::strerror(error);
}

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path ends at, its symlinks followed (also a dangling one, which names the file to create).
bool follow_links(std::string path, std::string &target, int &error)
{
    for (int hop = 0; hop < MAX_SYMLINK_HOPS; hop++) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            target = path;
            return true;
        }
        std::vector<char> buf(static_cast<size_t>(std::max<off_t>(st.st_size, PATH_MAX)) + 1);
        ssize_t n = readlink(path.c_str(), buf.data(), buf.size() - 1);
        if (n < 0) {
            error = errno;
            return false;
        }
        std::string link(buf.data(), static_cast<size_t>(n));
        path = link.starts_with('/') ? link : dir_of(path) + "/" + link;
    }
    error = ELOOP;
    return false;
}

mode_t new_file_mode()
{
    static const mode_t mode = [] {
        mode_t mask = umask(0);
        umask(mask);
        return 0666 & ~mask;
    }();
    return mode;
}

} // namespace

OutputTarget OutputTarget::named(const std::string &argument)
{
    if (argument == "-" || argument == "/dev/stdout" || argument == "/dev/fd/1" || argument == "/proc/self/fd/1")
        return {Kind::standard_output, ""};
    return {Kind::file, argument};
}

std::unique_ptr<OutputFile> OutputFile::prepare(const OutputTarget &target, bool force, int stdout_fd,
                                                std::string &reason)
{
    std::unique_ptr<OutputFile> out(new OutputFile);
    switch (target.kind) {
    case OutputTarget::Kind::nothing: out->name_ = "nothing"; return out;
    case OutputTarget::Kind::standard_output:
        out->name_ = "standard output";
        out->fd_ = stdout_fd;
        return out;
    case OutputTarget::Kind::file: break;
    }
    const std::string &path = target.path;
    out->name_ = path;
    int error = 0;
    if (!follow_links(path, out->target_, error)) {
        reason = cannot_write(path, error);
        return nullptr;
    }
    new_file_mode(); // read the umask once, before any thread runs
    struct stat st;
    bool exists = stat(out->target_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        reason = cannot_write(path, errno);
        return nullptr;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        reason = "cannot write " + path + ": it is a folder";
        return nullptr;
    }
    if (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        // Devices and FIFOs are written into, never replaced.
        out->fd_ = ::open(out->target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (out->fd_ < 0) {
            reason = cannot_write(path, errno);
            return nullptr;
        }
        out->owns_fd_ = true;
        return out;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        reason = "cannot write " + path + ": not a regular file, device or FIFO";
        return nullptr;
    }
    if (exists && !force) {
        reason = path + " exists (use -f to replace it)";
        return nullptr;
    }
    out->file_mode_ = exists ? (st.st_mode & 07777) : new_file_mode();

    std::string name = dir_of(out->target_) + "/.mediaconv-XXXXXX";
    std::vector<char> temp(name.begin(), name.end());
    temp.push_back('\0');
    {
        std::lock_guard<std::mutex> guard(partials().lock);
        out->fd_ = mkostemp(temp.data(), O_CLOEXEC);
        if (out->fd_ >= 0) {
            out->temp_ = temp.data();
            partials().paths.push_back(out->temp_);
        }
    }
    if (out->fd_ >= 0) {
        out->owns_fd_ = true;
        out->mode_ = Mode::temporary;
        return out;
    }
    error = errno;
    // A folder we may not write in, holding a file we may: rewrite that file itself.
    if (exists && (error == EACCES || error == EPERM)) {
        out->fd_ = ::open(out->target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (out->fd_ >= 0) {
            out->owns_fd_ = true;
            out->mode_ = Mode::in_place;
            return out;
        }
        error = errno;
    }
    reason = cannot_write(path, error);
    return nullptr;
}

bool OutputFile::fail(std::string &reason, int error)
{
    reason = cannot_write(name_, error ? error : EIO);
    return false;
}

bool OutputFile::begin(std::string &reason)
{
    if (begun_ || mode_ != Mode::in_place) {
        begun_ = true;
        return true;
    }
    std::lock_guard<std::mutex> guard(partials().lock);
    if (ftruncate(fd_, 0) != 0)
        return fail(reason, errno);
    begun_ = true;
    partials().paths.push_back(target_);
    return true;
}

bool OutputFile::commit(std::string &reason)
{
    if (mode_ == Mode::stream) {
        committed_ = true;
        if (owns_fd_ && ::close(fd_) != 0 && errno != EINTR) {
            owns_fd_ = false;
            return fail(reason, errno);
        }
        owns_fd_ = false;
        return true;
    }
    // A file rewritten in place keeps its mode (and may not be ours to change).
    if (mode_ == Mode::temporary && fchmod(fd_, file_mode_) != 0)
        return fail(reason, errno);
    int closed = ::close(fd_);
    owns_fd_ = false;
    if (closed != 0)
        return fail(reason, errno);
    std::lock_guard<std::mutex> guard(partials().lock);
    if (mode_ == Mode::temporary && std::rename(temp_.c_str(), target_.c_str()) != 0)
        return fail(reason, errno);
    forget(mode_ == Mode::temporary ? temp_ : target_);
    committed_ = true;
    return true;
}

OutputFile::~OutputFile()
{
    if (owns_fd_)
        ::close(fd_);
    if (committed_)
        return;
    std::lock_guard<std::mutex> guard(partials().lock);
    if (mode_ == Mode::temporary) {
        remove_partial(temp_, false);
        forget(temp_);
    } else if (mode_ == Mode::in_place && begun_) {
        remove_partial(target_, true);
        forget(target_);
    }
}

void remove_partial_outputs()
{
    // Left locked: the process exits next, and no output may appear or be renamed meanwhile.
    partials().lock.lock();
    for (const std::string &p : partials().paths)
        remove_partial(p, true);
    partials().paths.clear();
}
