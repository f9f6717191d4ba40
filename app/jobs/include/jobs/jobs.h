// The jobs stage: what to do for which file. A job is one input and where its audio goes; the
// builders turn the command line into jobs and find output names that collide; one pipeline
// runs a job (open the input, plan, open the output, decode, commit); one scheduler runs a list
// of jobs for convert and test alike.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "output/output.h"

// The exit code when the reader of the output went away (a closed pipe), as a shell reports
// a process that SIGPIPE ended.
constexpr int EXIT_READER_GONE = 141;

struct ConvertSettings {
    std::string format;             // --format; empty: from each output's name
    std::optional<double> start;    // seconds
    std::optional<double> end;      // seconds; or
    std::optional<double> duration; // seconds from the start
    bool force = false;             // an existing output may be replaced
    bool tags = true;               // the file's tags go into containers that carry them
    bool verify = true;             // a whole stream is checked against its MD5 signature
    int stdout_fd = 1;              // where standard output's bytes go
    // Samples written so far of the total (never fewer than before); called from the writing
    // thread of a job whose length is known.
    std::function<void(int64_t written, int64_t total)> progress;
};

struct Job {
    std::string input;   // as given
    OutputTarget output; // nothing: decoded to be checked
    std::string refusal; // set: the job is not run, and fails with this reason
};

// How one job went: code 0, 1 with a reason, or EXIT_READER_GONE.
struct Outcome {
    int code = 0;
    std::string reason;
    bool checked_md5 = false;
    std::string note; // said once on stderr, of a job that went through (an end past the end)
};

Job convert_job(const std::string &input, const std::string &output);
// Each input into dir, named for it with the container's extension; a job whose output name
// another took first is refused. False with a reason when dir cannot take them.
bool batch_jobs(const std::vector<std::string> &inputs, const std::string &dir, const ConvertSettings &settings,
                std::vector<Job> &jobs, std::string &reason);
std::vector<Job> test_jobs(const std::vector<std::string> &inputs);

// An output that would overwrite an input: each output's final target (symlinks followed;
// standard output's descriptor stdout_fd) against every input (standard input's descriptor for
// its names), by device and inode. Empty, or a message that names both.
std::string find_clash(const std::vector<Job> &jobs, int stdout_fd);

// Runs the jobs on workers workers in all: files side by side, and each file cut into segments
// by the workers left over when there are fewer files than workers. done(i, outcome) is called
// as job i ends, one call at a time: first for the refused jobs, in order, then as they finish;
// when it returns false, no further job is started. A job that finds no file descriptor free
// waits for one that runs to end, and fewer run at once from then on.
void run_jobs(const std::vector<Job> &jobs, int workers, const ConvertSettings &settings,
              const std::function<bool(size_t, const Outcome &)> &done);
