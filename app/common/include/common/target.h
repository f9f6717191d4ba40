// Where an output goes, as the command line names it: a file (which may be a device or a FIFO),
// standard output, or nowhere (audio decoded to be checked).
#pragma once

#include <string>

struct OutputTarget {
    enum class Kind { file, standard_output, nothing };
    Kind kind = Kind::nothing;
    std::string path; // for files

    // "-", /dev/stdout and the other names of the process's own standard output are a stream
    // there; anything else is a file path.
    static OutputTarget named(const std::string &argument);
    static OutputTarget file(const std::string &path) { return {Kind::file, path}; }
    // Takes the bytes and keeps none: a file decoded to be checked.
    static OutputTarget none() { return {}; }
};
