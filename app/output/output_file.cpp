#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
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

// Bytes [from, to) of one file into another at the same offsets: copy_file_range, by hand where
// it will not (across file systems, on old kernels). False with errno set.
bool copy_range(int in, int out, off_t from, off_t to)
{
    off_t in_at = from, out_at = from;
    while (in_at < to) {
        const ssize_t n = copy_file_range(in, &in_at, out, &out_at, static_cast<size_t>(to - in_at), 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    std::vector<uint8_t> buf(1 << 20);
    while (in_at < to) {
        ssize_t n = pread(in, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(to - in_at)), in_at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(out, buf.data() + done, static_cast<size_t>(n - done), out_at);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                if (w == 0)
                    errno = EIO;
                return false;
            }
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

namespace {

// Why an existing file of the kind st says cannot be an output named name; empty when it can.
std::string refusal_of(const struct stat &st, bool force, const std::string &name)
{
    if (S_ISDIR(st.st_mode))
        return "cannot write " + name + ": it is a folder";
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return ""; // written into, never replaced
    if (!S_ISREG(st.st_mode))
        return "cannot write " + name + ": not a regular file, device or FIFO";
    return force ? "" : name + " exists (use -f to replace it)";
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
    return refusal_of(st, force, shown(target.path));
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
    out->force_ = force;
    const bool ready = (!exists || out->check_existing(st, force, reason)) &&
                       (out->owns_fd_ || out->open_temporary(exists ? &st : nullptr, reason)); // a device or a FIFO is open now
    error = out->error_;
    return ready ? std::move(out) : nullptr;
}

bool OutputFile::check_existing(const struct stat &st, bool force, std::string &reason)
{
    reason = refusal_of(st, force, name_);
    if (!reason.empty())
        return false;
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
    }
    return true;
}

namespace {

// An unnamed file is linked into place through its /proc name, which needs no privilege.
bool unnamed_files_linkable()
{
    static const bool yes = access("/proc/self/fd", X_OK) == 0;
    return yes;
}

std::string fd_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// A name for a temporary in dir that no file has: .mediaconv- and six characters, as mkstemp
// makes them (a run clearing what killed runs left knows them by it).
std::string temporary_name(const std::string &dir)
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    uint64_t v = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^ (counter++ * 0xBF58476D1CE4E5B9ull) ^
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&v));
    std::string name = dir + "/.mediaconv-";
    for (int i = 0; i < 6; i++, v /= 62)
        name += chars[v % 62];
    return name;
}

} // namespace

bool OutputFile::open_temporary(const struct stat *existing, std::string &reason)
{
    file_mode_ = existing ? (existing->st_mode & 07777) : new_file_mode();
    if (existing) {
        owner_ = existing->st_uid;
        group_ = existing->st_gid;
        // Renaming would leave the other names with the old content: copy into it at the end.
        copy_in_ = existing->st_nlink > 1;
        existing_ = std::pair{existing->st_dev, existing->st_ino};
    }
    const std::string dir = dir_of(target_);
    int error = 0;
    struct stat folder;
    if (stat(dir.c_str(), &folder) == 0 && folder.st_nlink == 0) {
        error_ = ENOENT; // removed while we are in it: nothing can be linked there
        reason = cannot_write(name_, ENOENT);
        return false;
    }
    // Unnamed first: a killed run leaves nothing of it behind.
    if (unnamed_files_linkable()) {
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); // read back when copied in place
        if (fd_ >= 0) {
            flock(fd_, LOCK_EX); // and under the name it may take before the rename
            owns_fd_ = true;
            mode_ = Mode::unnamed;
            return true;
        }
        error = errno;
    }
    // A file system without unnamed files: a named one, locked.
    if (error == 0 || error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
        if (open_named_temporary(dir))
            return true;
        error = errno;
    }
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

bool OutputFile::open_named_temporary(const std::string &dir)
{
    for (int attempt = 0; attempt < 16; attempt++) {
        std::string name = dir + "/.mediaconv-XXXXXX";
        std::vector<char> temp(name.begin(), name.end());
        temp.push_back('\0');
        {
            std::lock_guard<std::mutex> guard(partials().lock);
            fd_ = mkostemp(temp.data(), O_CLOEXEC);
            if (fd_ < 0)
                return false;
            temp_ = temp.data();
            partials().paths.push_back(temp_);
        }
        // Held until the rename: a later run clearing what killed runs left leaves this one be.
        flock(fd_, LOCK_EX);
        // Such a run may have taken it between its making and the lock: then make another.
        struct stat by_name, by_fd;
        if (stat(temp_.c_str(), &by_name) == 0 && fstat(fd_, &by_fd) == 0 && by_name.st_ino == by_fd.st_ino &&
            by_name.st_dev == by_fd.st_dev) {
            owns_fd_ = true;
            mode_ = Mode::temporary;
            return true;
        }
        std::lock_guard<std::mutex> guard(partials().lock);
        ::close(fd_);
        fd_ = -1;
        forget(temp_);
    }
    errno = EEXIST;
    return false;
}

bool OutputFile::fail(std::string &reason, int error)
{
    reason = cannot_write(name_, error ? error : EIO);
    return false;
}

bool OutputFile::exists_now(std::string &reason)
{
    reason = name_ + " exists (use -f to replace it)";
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

bool OutputFile::commit(size_t header_bytes, std::string &reason)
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
    if (mode_ == Mode::temporary || mode_ == Mode::unnamed) {
        // The replaced file's owner and group, where we may give them (root may; others keep
        // their own), then its mode, which a change of owner can clear bits of.
        if (owner_ && fchown(fd_, *owner_, *group_) != 0 && errno != EPERM)
            return fail(reason, errno);
        if (fchmod(fd_, file_mode_) != 0)
            return fail(reason, errno);
        if (copy_in_) {
            bool replaced = false;
            if (!copy_into_target(header_bytes, replaced, reason))
                return false;
            if (!replaced)
                return true;
            // Another file took its name meanwhile: replaced by name like any other.
        }
    }
    bool placed = true;
    if (mode_ == Mode::unnamed)
        placed = link_unnamed(reason);
    else if (mode_ == Mode::temporary)
        placed = rename_named(reason);
    if (!placed)
        return false;
    std::lock_guard<std::mutex> guard(partials().lock);
    if (mode_ == Mode::in_place)
        forget(target_);
    committed_ = true;
    const int closed = ::close(fd_);
    owns_fd_ = false;
    if (closed != 0)
        return fail(reason, errno);
    return true;
}

// Without -f a link, which never replaces: an output that appeared meanwhile stays. With it,
// a link under a temporary name, then a rename over the target.
bool OutputFile::link_unnamed(std::string &reason)
{
    const std::string from = fd_path(fd_);
    // Under the lock a signal's clean-up takes: once it runs, no output appears.
    std::lock_guard<std::mutex> guard(partials().lock);
    if (!force_) {
        if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        return errno == EEXIST ? exists_now(reason) : fail(reason, errno);
    }
    const std::string dir = dir_of(target_);
    for (int attempt = 0; attempt < 16; attempt++) {
        const std::string name = temporary_name(dir);
        if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            return fail(reason, errno);
        }
        if (std::rename(name.c_str(), target_.c_str()) != 0) {
            const int error = errno;
            ::unlink(name.c_str());
            return fail(reason, error);
        }
        return true;
    }
    return fail(reason, EEXIST);
}

bool OutputFile::rename_named(std::string &reason)
{
    // Renamed while still open and locked: a run clearing stale temporaries never takes it.
    std::lock_guard<std::mutex> guard(partials().lock);
    if (force_) {
        if (std::rename(temp_.c_str(), target_.c_str()) != 0)
            return fail(reason, errno);
    } else if (renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            return exists_now(reason);
        if (errno != EINVAL && errno != ENOSYS)
            return fail(reason, errno);
        // No such rename here: a link, which does not replace either.
        if (::link(temp_.c_str(), target_.c_str()) != 0)
            return errno == EEXIST ? exists_now(reason) : fail(reason, errno);
        ::unlink(temp_.c_str());
    }
    forget(temp_);
    return true;
}

bool OutputFile::copy_into_target(size_t header_bytes, bool &replaced, std::string &reason)
{
    struct stat st;
    if (fstat(fd_, &st) != 0)
        return fail(reason, errno);
    // Held while the content goes in: a signal's clean-up waits for it, so the copy never stops
    // half-way.
    std::lock_guard<std::mutex> guard(partials().lock);
    int to = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (to < 0 && errno != ELOOP)
        return fail(reason, errno);
    struct Closer {
        int &fd;
        ~Closer() { if (fd >= 0) ::close(fd); }
    } closer{to};
    // Only into the file that was there when the run began: one put in its place since (a
    // symlink, another file) is not written through.
    struct stat now;
    if (to < 0 || fstat(to, &now) != 0 || !S_ISREG(now.st_mode) || std::pair{now.st_dev, now.st_ino} != existing_) {
        replaced = true;
        return true;
    }
    const off_t size = st.st_size;
    // The room first: a full disk fails here, with the old content whole.
    if (size > 0 && fallocate(to, 0, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
        return fail(reason, errno);
    // From here the old content goes. The file is emptied, its room kept past its end, and
    // written from the end of the header on, the header last: whatever kills the run before
    // the last byte, what it leaves is short, or has no header, and is never taken as complete.
    if (ftruncate(to, 0) != 0)
        return fail(reason, errno);
    if (size > 0 && fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
        return fail(reason, errno);
    const off_t head = std::min<off_t>(static_cast<off_t>(header_bytes), size);
    if (!copy_range(fd_, to, head, size) || !copy_range(fd_, to, 0, head))
        return fail(reason, errno ? errno : EIO);
    const int closed = ::close(to);
    to = -1;
    if (closed != 0)
        return fail(reason, errno);
    ::close(fd_);
    owns_fd_ = false;
    if (mode_ == Mode::temporary) {
        ::unlink(temp_.c_str());
        forget(temp_);
    }
    committed_ = true;
    return true;
}

OutputFile::~OutputFile()
{
    if (committed_) {
        if (owns_fd_)
            ::close(fd_);
        return;
    }
    std::lock_guard<std::mutex> guard(partials().lock);
    if (mode_ == Mode::temporary) {
        remove_partial(temp_, false);
        forget(temp_);
    } else if (mode_ == Mode::in_place && begun_) {
        remove_partial(target_, true);
        forget(target_);
    }
    // Closed once out of the signal's list, which points what it holds at /dev/null: the number
    // may be another file's as soon as it is closed.
    if (owns_fd_)
        ::close(fd_);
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
