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

#include "input/input.h"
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
    std::string refusal_class = "output"; // what a report calls that failure
    bool skip_complete = false; // --skip-existing: an output already complete is left as it is
};

// How one job went: code 0, 1 with a reason, or EXIT_READER_GONE.
struct Outcome {
    int code = 0;
    std::string reason;
    std::string note; // said once on stderr, of a job that went through (an end past the end)
    bool repeatable = false; // a failed job that read and wrote nothing for good: it may run again
    // What a report says of it.
    bool skipped = false;            // its output was complete already
    std::optional<int64_t> samples;  // decoded and written
    std::string md5 = "unchecked";   // ok, mismatch, absent (no signature), unchecked
    int64_t trailing_bytes = 0;      // after the end of the stream's last frame
    std::string error_class;         // open, format, depth, decode, short, md5, output, interrupted
    std::optional<int64_t> error_sample; // where decoding stopped
    int sample_rate = 0;
    double seconds = 0; // the job's wall time
};

Job convert_job(const std::string &input, const std::string &output);

// What a batch takes, as the command line says it.
struct BatchRequest {
    std::vector<std::string> inputs; // files, and folders with recursive
    std::string files_from;          // --files-from FILE, or - for standard input; empty: none
    bool null_separated = false;     // -0: the list is NUL-separated, else one a line
    bool recursive = false;          // -r: folders are walked for *.flac
    std::optional<std::pair<uint64_t, uint64_t>> shard; // --shard K/N
    std::string name;                // --name TEMPLATE; empty: the input's stem
    bool skip_existing = false;
};

// An input of a batch: its path, and the path its output mirrors and its shard is taken by
// (under the folder walked, or as listed).
struct BatchInput {
    std::string path, relative;
    std::string error; // a folder the walk could not read: it fails as an input would
};

// The inputs a request names, in order: folders walked, lists read, one shard kept. Code 0, or
// 2 (a usage error) or 1 with a reason.
int gather_inputs(const BatchRequest &request, std::vector<BatchInput> &out, std::string &reason);

// The stable hash of a path that --shard takes: FNV-1a 64 of its bytes.
uint64_t fnv1a64(const std::string &bytes);

// Each input into dir (created when missing): its relative path's folders mirrored, its stem
// with the container's extension, or what the template makes of its tags; a job whose output
// name another took first is refused. False with a reason when dir cannot take them.
bool batch_jobs(const std::vector<BatchInput> &inputs, const std::string &dir, const BatchRequest &request,
                const ConvertSettings &settings, std::vector<Job> &jobs, std::string &reason);
std::vector<Job> test_jobs(const std::vector<BatchInput> &inputs);

// Removes the temporaries that a killed run left in the folders of jobs' outputs: those no
// running mediaconv holds a lock on.
void remove_stale_temporaries(const std::vector<Job> &jobs);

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

// ---- Albums split into their tracks by a cue sheet

enum class Gaps {
    append,  // a track runs from its INDEX 01 to the next one's: a pregap belongs to the track before
    prepend, // a track starts at its INDEX 00 when it has one
};

struct SplitRequest {
    std::string sheet;              // --cue SHEET; empty: the sheets stored in files (--split)
    std::vector<std::string> files; // with a sheet, the FILE standing for its one FILE line (if any)
    std::string dir;                // -d DIR; or
    std::string output;             // -o OUT, for one track
    std::string tracks;             // --tracks LIST ("2,5-7"; 0 is the hidden audio); empty: all
    Gaps gaps = Gaps::append;
    std::string encoding;           // --cue-encoding
    std::string name;               // --name TEMPLATE; empty: "NN - TITLE"
};

// Why tpl cannot name outputs (--name), or empty when it can.
std::string template_problem(const std::string &tpl);

// Says one line of a split: about name (a sheet, an audio file, a track's output).
using Say = std::function<void(const std::string &name, const std::string &text)>;

// Splits each album into its tracks; returns the exit code: 2 for what the command line asks
// and the sheets cannot give, 1 when an album failed, after saying why.
int split_albums(const SplitRequest &request, const ConvertSettings &settings, int workers, const Say &say);

// The tracks a file's stored sheet (its CUESHEET comment, else its CUESHEET block) gives, as
// cut with gaps appended; false when it holds none.
struct StoredTrack {
    int number = 0;
    std::string title;
    int64_t start_sample = 0;
    std::optional<int64_t> samples; // unset: to the end of a stream whose length is not known
};
bool stored_tracks(const Metadata &metadata, int64_t total_samples, int sample_rate, std::vector<StoredTrack> &out);
