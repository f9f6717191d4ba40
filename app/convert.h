// mediaconv convert: decoding files into WAV, AIFF or raw PCM.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/containers.h"

// The exit code when the reader of the output went away (a closed pipe), as a shell reports
// a process that SIGPIPE ended.
constexpr int EXIT_READER_GONE = 141;

struct ConvertOptions {
    std::optional<Container> container; // from --format; else from each output's name
    std::optional<double> start;        // seconds
    std::optional<double> end;          // seconds; or
    std::optional<double> duration;     // seconds from the start
    bool force = false;                 // an existing output may be replaced
    bool tags = true;                   // the file's tags go into WAV and AIFF
    bool verify = true;                 // a whole stream is checked against its MD5 signature
    bool progress = false;              // a progress bar on stderr
    int stdout_fd = 1;                  // where "-" goes
    int workers = 1;                    // decoding one file: more than one cuts it into segments
};

// One file to one output; returns the exit code, reporting a failure on stderr.
int convert_file(const std::string &input, const std::string &output, const ConvertOptions &options);

// Several files into dir, jobs at a time; returns the exit code.
int convert_batch(const std::vector<std::string> &inputs, const std::string &dir, int jobs,
                  const ConvertOptions &options);

// mediaconv test: decodes each file to nothing and checks its MD5 signature, one line per file
// on out, in argument order; returns the exit code.
int test_files(const std::vector<std::string> &inputs, int jobs, std::FILE *out);
