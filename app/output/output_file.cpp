#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/fd.h"
#include "common/text.h"
#include "output_file.h"

namespace {

constexpr int MAX_SYMLINK_HOPS = 40; // as the kernel allows

// What a signal must remove. The lock is held from a file's creation to its registration and
// from its rename to its removal here, so a signal never removes a finished output.
struct Partials {
    std::mutex lock;
    std::vector<std::string> paths;
    // Files rewritten in place, with the descriptor their writer goes on writing through.
    std::vector<std::pair<std::string, int>> in_place;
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

// What copy_file_range would not do (across file systems, on old kernels).
bool copy_by_hand(int from, int to, off_t &in_at, off_t &out_at, off_t size)
{
    std::vector<uint8_t> buf(1 << 20);
    while (in_at < size) {
        ssize_t n = pread(from, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(size - in_at)), in_at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(to, buf.data() + done, static_cast<size_t>(n - done), out_at);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
            out_at += w;
        }
        in_at += n;
    }
    return true;
}

void forget(const std::string &path)
{
    auto &v = partials().paths;
    v.erase(std::remove(v.begin(), v.end(), path), v.end());
    auto &w = partials().in_place;
    w.erase(std::remove_if(w.begin(), w.end(), [&](const auto &e) { return e.first == path; }), w.end());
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

std::string output_refusal(const OutputTarget &target, bool force)
{
    if (target.kind != OutputTarget::Kind::file)
        return "";
    std::string path;
    int error = 0;
    struct stat st;
    if (!follow_links(target.path, path, error) || stat(path.c_str(), &st) != 0)
        return ""; // said when it is opened
    if (S_ISDIR(st.st_mode))
        return "cannot write " + shown(target.path) + ": it is a folder";
    if (S_ISREG(st.st_mode) && !force)
        return shown(target.path) + " exists (use -f to replace it)";
    return "";
}

std::unique_ptr<OutputFile> OutputFile::prepare(const OutputTarget &target, bool force, int stdout_fd,
                                                std::string &reason, int &error)
{
    error = 0;
    std::unique_ptr<OutputFile> out(new OutputFile);
    switch (target.kind) {
    case OutputTarget::Kind::nothing: out->name_ = "nothing"; return out;
    case OutputTarget::Kind::standard_output:
        out->name_ = "standard output";
        out->fd_ = stdout_fd;
        return out;
    case OutputTarget::Kind::file: break;
    }
    out->name_ = shown(target.path);
    if (!follow_links(target.path, out->target_, error)) {
        reason = cannot_write(out->name_, error);
        return nullptr;
    }
    new_file_mode(); // read the umask once, before any thread runs
    struct stat st;
    const bool exists = stat(out->target_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        error = errno;
        reason = cannot_write(out->name_, errno);
        return nullptr;
    }
    const bool ready = (!exists || out->check_existing(st, force, reason)) &&
                       (out->owns_fd_ || out->open_temporary(exists ? &st : nullptr, reason)); // a device or a FIFO is open now
    error = out->error_;
    return ready ? std::move(out) : nullptr;
}

bool OutputFile::check_existing(const struct stat &st, bool force, std::string &reason)
{
    if (S_ISDIR(st.st_mode)) {
        reason = "cannot write " + name_ + ": it is a folder";
        return false;
    }
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        // Devices and FIFOs are written into, never replaced.
        fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = errno;
            reason = cannot_write(name_, errno);
            return false;
        }
        owns_fd_ = true;
        mode_ = Mode::stream;
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "cannot write " + name_ + ": not a regular file, device or FIFO";
        return false;
    }
    if (!force) {
        reason = name_ + " exists (use -f to replace it)";
        return false;
    }
    return true;
}

bool OutputFile::open_temporary(const struct stat *existing, std::string &reason)
{
    file_mode_ = existing ? (existing->st_mode & 07777) : new_file_mode();
    if (existing) {
        owner_ = existing->st_uid;
        group_ = existing->st_gid;
        // Renaming would leave the other names with the old content: copy into it at the end.
        copy_in_ = existing->st_nlink > 1;
    }
    std::string name = dir_of(target_) + "/.mediaconv-XXXXXX";
    std::vector<char> temp(name.begin(), name.end());
    temp.push_back('\0');
    {
        std::lock_guard<std::mutex> guard(partials().lock);
        fd_ = mkostemp(temp.data(), O_CLOEXEC);
        if (fd_ >= 0) {
            temp_ = temp.data();
            partials().paths.push_back(temp_);
        }
    }
    if (fd_ >= 0) {
        // Held until the rename: a later run clearing what killed runs left leaves this one be.
        flock(fd_, LOCK_EX);
        owns_fd_ = true;
        mode_ = Mode::temporary;
        return true;
    }
    int error = errno;
    // A folder we may not write in, holding a file we may: rewrite that file itself.
    if (existing && (error == EACCES || error == EPERM)) {
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ >= 0) {
            owns_fd_ = true;
            mode_ = Mode::in_place;
            return true;
        }
        error = errno;
    }
    error_ = error;
    reason = cannot_write(name_, error);
    return false;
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
    partials().in_place.emplace_back(target_, fd_);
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
    if (mode_ == Mode::temporary) {
        // The replaced file's owner and group, where we may give them (root may; others keep
        // their own), then its mode, which a change of owner can clear bits of.
        if (owner_ && fchown(fd_, *owner_, *group_) != 0 && errno != EPERM)
            return fail(reason, errno);
        if (fchmod(fd_, file_mode_) != 0)
            return fail(reason, errno);
    }
    if (copy_in_ && mode_ == Mode::temporary)
        return copy_into_target(reason);
    std::lock_guard<std::mutex> guard(partials().lock);
    // Renamed while still open and locked: a run clearing stale temporaries never takes it.
    if (mode_ == Mode::temporary && std::rename(temp_.c_str(), target_.c_str()) != 0)
        return fail(reason, errno);
    forget(mode_ == Mode::temporary ? temp_ : target_);
    committed_ = true;
    const int closed = ::close(fd_);
    owns_fd_ = false;
    if (closed != 0)
        return fail(reason, errno);
    return true;
}

bool OutputFile::copy_into_target(std::string &reason)
{
    struct stat st;
    if (fstat(fd_, &st) != 0)
        return fail(reason, errno);
    // Held while the content goes in: a signal's clean-up waits for it, so the copy never stops
    // half-way.
    std::lock_guard<std::mutex> guard(partials().lock);
    int to = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    if (to < 0)
        return fail(reason, errno);
    // The room first: a full disk fails here, with the old content whole.
    if (st.st_size > 0 && fallocate(to, 0, 0, st.st_size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        const int error = errno;
        ::close(to);
        return fail(reason, error);
    }
    off_t in_at = 0, out_at = 0;
    while (in_at < st.st_size) {
        ssize_t n = copy_file_range(fd_, &in_at, to, &out_at, static_cast<size_t>(st.st_size - in_at), 0);
        if (n <= 0) {
            errno = 0;
            if (!copy_by_hand(fd_, to, in_at, out_at, st.st_size)) {
                const int error = errno ? errno : EIO;
                ::close(to);
                return fail(reason, error);
            }
            break;
        }
    }
    const bool cut = ftruncate(to, st.st_size) == 0;
    const int error = errno;
    if (::close(to) != 0 || !cut)
        return fail(reason, cut ? errno : error);
    ::close(fd_);
    owns_fd_ = false;
    ::unlink(temp_.c_str());
    forget(temp_);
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
        remove_partial(p, false);
    // A writer still running would write on past an emptied file, leaving a hole where the
    // header was: its descriptor is pointed at nothing first.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (const auto &[path, fd] : partials().in_place) {
        if (null >= 0)
            dup2(null, fd);
        remove_partial(path, true);
    }
    partials().paths.clear();
    partials().in_place.clear();
}
