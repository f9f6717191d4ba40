// What the framework opens for an input name: the file itself, or, for standard input, FIFOs
// and character devices, an unnamed temporary file that holds what they gave.
#pragma once

#include <cstdint>
#include <string>

class InputSource {
public:
    InputSource() = default;
    ~InputSource();
    InputSource(const InputSource &) = delete;
    InputSource &operator=(const InputSource &) = delete;

    // Reads a stream into the temporary (a regular file is left as it is); false with a reason,
    // the same as the framework gives for a regular file.
    bool prepare(const std::string &name, std::string &reason);
    // The path to open: the name, or the temporary's.
    const std::string &path() const { return open_path; }
    // Its size in bytes, or -1 when it cannot be told.
    int64_t bytes() const;

private:
    int spool_fd = -1;
    std::string open_path;
};
