// Where a conversion's bytes go, decided before decoding starts: an unnamed file linked into
// place when it is complete (a named temporary where the file system has none), an existing
// file rewritten in place, or a stream (standard output, a device, a FIFO).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "output/output.h"

class OutputFile {
public:
    // Checks the target and gets it ready; null with a one-line reason (and the system's error,
    // else 0) when it cannot be written. Standard output is the descriptor stdout_fd (not
    // owned); nothing takes the bytes and keeps none. An existing file is replaced only with force.
    static std::unique_ptr<OutputFile> prepare(const OutputTarget &target, bool force, int stdout_fd,
                                               std::string &reason, int &error);
    // Removes what it made (a temporary, a half-written file) unless committed.
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    int fd() const { return fd_; } // -1 when discarding
    // A file, whose header can be rewritten once its length is known; else a stream.
    bool seekable() const { return mode_ != Mode::stream; }
    // For messages: the path, or "standard output".
    const std::string &name() const { return name_; }

    // Before the first byte: an existing file written in place is emptied only now.
    bool begin(std::string &reason);
    // Closes and puts the file in place: never over a file that appeared meanwhile unless
    // force. header_bytes lead the file and are written last where it is rewritten in place.
    // False with a reason.
    bool commit(size_t header_bytes, std::string &reason);

private:
    enum class Mode { unnamed, temporary, in_place, stream };
    OutputFile() = default;
    bool fail(std::string &reason, int error);
    // What an existing target allows: written into (a device, a FIFO), replaced with force, or not.
    bool check_existing(const struct stat &st, bool force, std::string &reason);
    // The temporary beside the target (or the target itself, where the folder forbids one).
    bool open_temporary(const struct stat *existing, std::string &reason);
    bool open_named_temporary(const std::string &dir);
    bool link_unnamed(std::string &reason);
    bool rename_named(std::string &reason);
    bool exists_now(std::string &reason);
    // A finished temporary into a target that has other names, which a rename would leave behind.
    // replaced: the target is no longer the file it was, and nothing was written.
    bool copy_into_target(size_t header_bytes, bool &replaced, std::string &reason);

    Mode mode_ = Mode::stream;
    int fd_ = -1;
    bool owns_fd_ = false;
    std::string name_;   // as the user gave it
    std::string target_; // the file that is replaced: symlinks followed
    std::string temp_;   // the temporary beside it
    mode_t file_mode_ = 0;
    std::optional<uid_t> owner_;   // of the file replaced
    std::optional<gid_t> group_;
    bool copy_in_ = false;         // the target has other links: its content is replaced in place
    std::optional<std::pair<dev_t, ino_t>> existing_; // the file the target was
    bool force_ = false;           // a file at the target may be replaced
    bool begun_ = false;
    bool committed_ = false;
    int error_ = 0; // of a failure to prepare
};

