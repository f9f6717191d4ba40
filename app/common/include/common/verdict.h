// What happened to a job, as types: set where a failure arises, turned into words by the
// command line alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What a failure was about, as a report classifies it.
enum class ErrorClass {
    open,        // the system would not let the input be read (missing, no permission, no memory)
    format,      // not a stream mediaconv decodes
    depth,       // a bit depth other than 8 or 16
    decode,      // decoding stopped on damage
    short_stream, // the stream ended before what it states, or before the part asked for
    md5,         // the audio differs from its signature
    output,      // an output could not be written
    interrupted, // a signal ended the run first
};

// What the MD5 check of a stream found.
enum class Md5Verdict {
    ok,        // the whole stream was decoded and matched its signature
    mismatch,  // it was decoded and did not
    absent,    // the stream states no signature
    unchecked, // not all of it was decoded, or the check was not asked for
};

// Why a job that failed might go through later: what another job may free.
enum class Shortage { none, memory, descriptors };

struct Failure {
    ErrorClass kind = ErrorClass::output;
    std::string message;
    Shortage shortage = Shortage::none;
    std::optional<int64_t> sample; // where decoding stopped, in the stream's samples
};

// The shortage an errno stands for.
Shortage shortage_of(int error);
