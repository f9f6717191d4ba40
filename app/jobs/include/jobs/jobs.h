// The jobs stage: what to do for which file, and the one door through which the command line
// reaches the rest of the program. A job is an input (a file, or an album's files read as one
// disc) and a plan: spans of its samples, each into a sink. The builders turn the command line
// into jobs; one pipeline runs a job (open the input, plan, open the sinks, decode, commit); one
// scheduler runs a list of jobs for convert and test alike.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/checksums.h"
#include "common/loudness.h"
#include "common/tags.h"
#include "common/target.h"
#include "common/verdict.h"

// The exit code of a usage error: the command line asks for what cannot be.
constexpr int EXIT_USAGE = 2;
// The exit code when the reader of the output went away (a closed pipe), as a shell reports
// a process that SIGPIPE ended.
constexpr int EXIT_READER_GONE = 141;

// ---- The program's parts: plugins, formats, libraries

struct PluginsLoaded {
    std::vector<std::string> loaded;   // modules whose plugin_open returned 0
    std::vector<std::string> failures; // one line per module that did not load
    std::string dir;                   // where they were looked for
};
// Loads every *.plg in dir (empty: the default folder), in name order.
PluginsLoaded load_plugins_from(const std::string &dir);

struct Listed {
    std::string name, detail;         // formats: long name; codecs: type; outputs: what it carries
    uint32_t codec_id = 0;            // codecs
    std::string extension;            // outputs
    std::vector<std::string> aliases; // outputs
};
// What the plugins registered (input formats, codecs) and what mediaconv writes, in order.
std::vector<Listed> input_formats();
std::vector<Listed> codecs();
std::vector<Listed> output_formats_listed();
// Every --format value.
std::vector<std::string> format_names();
// libFLAC's version, as the library says it.
std::string flac_version();

// The CRC32 of two pieces of audio end to end, from theirs and the second's length.
uint32_t crc32_of_joined(uint32_t first, uint32_t second, uint64_t second_bytes);

// ---- Names the command line judges

// The names by which a process reads its own standard input.
bool is_standard_input(const std::string &name);
// ".mp3" for an output named for another audio format, which must not silently get WAV.
std::string other_format_extension_of(const std::string &path);
// The format an output gets (--format, else the name's extension, else WAV), as its --format
// name, and whether it is encoded (so that encoders' options apply to it).
std::string format_of(const std::string &format, const OutputTarget &target);
bool format_encodes(const std::string &format, const OutputTarget &target);
// The command-line option (without its dashes) applies to that format.
bool format_takes(const std::string &format, const OutputTarget &target, const std::string &option);
// iconv reads text in the encoding name.
bool encoding_known(const std::string &name);
// Why tpl cannot name outputs (--name), or empty when it can.
std::string template_problem(const std::string &tpl);

// ---- info

struct StreamDescription {
    int index = 0, id = 0;
    std::string codec_name;
    uint32_t codec_id = 0;
    int sample_rate = 0, channels = 0, bits_per_sample = 0;
    std::optional<int64_t> total_samples;
    std::string md5;              // hex; empty: none
    uint32_t channel_mask = 0;    // the speakers: the file's mask, else FLAC's default
};

struct PictureDescription {
    int type = 0;
    std::string mime, description;
    int width = 0, height = 0;
    uint64_t bytes = 0;
};

struct TrackDescription {
    int number = 0;
    std::string title;
    int64_t start_sample = 0;
    std::optional<int64_t> samples;
};

struct FileDescription {
    std::string file;
    std::string format, format_long_name;
    std::optional<int64_t> duration_us;
    int bit_rate = 0;
    StreamDescription stream;
    std::optional<int64_t> size;
    std::optional<int64_t> file_bit_rate; // size x 8 / duration, truncated, as ffprobe gives it
    std::vector<PictureDescription> pictures;
    Tags tags;
    std::optional<std::vector<TrackDescription>> tracks; // of a stored cue sheet
};
// What the framework and the file's metadata say of name; false with why.
bool describe_file(const std::string &name, FileDescription &out, Failure &why);

// ---- Jobs

enum class Gaps {
    append,  // a track runs from its INDEX 01 to the next one's: a pregap belongs to the track before
    prepend, // a track starts at its INDEX 00 when it has one
};

struct ConvertSettings {
    std::string format;             // --format; empty: from each output's name
    std::optional<double> start;    // seconds
    std::optional<double> end;      // seconds; or
    std::optional<double> duration; // seconds from the start
    bool force = false;             // an existing output may be replaced
    bool tags = true;               // the file's tags go into containers that carry them
    bool verify = true;             // a whole stream is checked against its MD5 signature
    int compression_level = 5;      // of FLAC outputs
    std::optional<int> bitrate;     // kbit/s of Opus and MP3 outputs (MP3: constant); unset: their default
    std::optional<int> vbr_quality; // of MP3 outputs
    int stdout_fd = 1;              // where standard output's bytes go
    bool loudness = false;          // each output's loudness is measured (and its album's)
    GainMode replaygain = GainMode::none; // ReplayGain written into the outputs, measured first
    bool sample_peak = false;       // the gains' peak is the sample peak, not the true peak
    bool measure_only = false;      // the outputs are measured, not written: ReplayGain's first pass
    bool through_errors = false;    // damage is decoded through: silence for what is lost, and a map of it
    bool checksums = false;         // each track's rip checksums (CRC32, AccurateRip) are computed
    // Samples written so far of the total (never fewer than before); called from the writing
    // thread of a job of one output whose length is known.
    std::function<void(int64_t written, int64_t total)> progress;
};

// How an album's sheet becomes its tracks: built with the job, read by its pipeline.
struct Album;
// What a loudness meter kept of an output's audio.
struct LoudnessBlocks;

struct Job {
    // The file; or an album's audio files in the sheet's order, read end to end as one disc.
    std::vector<std::string> inputs;
    // A whole file's or a clip's output; with --split, where a file that holds no sheet goes;
    // nothing: decoded to be checked, or tracks into the album's folder.
    OutputTarget output;
    std::shared_ptr<const Album> album; // set: split by a sheet
    std::optional<Failure> refusal;     // set: the job is not run, and fails so
    bool skip_complete = false;         // --skip-existing: an output already complete is left as it is
    bool rewrite = false;               // with skip_complete: an album written again, complete outputs too
    // One file a track of a disc (test --checksums FILE...): the disc's first and last.
    bool disc_first = false, disc_last = false;

    const std::string &input() const { return inputs.front(); }
};

Job convert_job(const std::string &input, const std::string &output);

enum class Status {
    ok,
    failed,
    skipped,
    damaged, // decoded through damage: written, with silence where frames were lost
};

// A stretch of an input's stream lost to damage, in its samples.
struct Damage {
    int64_t first_sample = 0, last_sample = 0; // inclusive
    bool missing_end = false;                  // the stream ends before its stated end; else frames were lost
    std::optional<int> track;                  // of a split: the track it begins in
};

// What became of one output of a job's plan.
struct OutputResult {
    OutputTarget output;            // nothing: checked only
    std::optional<int> track;       // of a split
    std::string input;              // the file its audio begins in
    Status status = Status::ok;
    std::optional<int64_t> samples; // written
    std::optional<Failure> error;
    Md5Verdict md5 = Md5Verdict::unchecked; // of the stream (or streams) its audio comes from
    std::optional<Loudness> loudness;       // measured
    std::optional<Loudness> album;          // of the album it belongs to, once the album is done
    std::optional<std::string> album_ends;  // the last output of an album of several: the album's name
    std::vector<Damage> damage;             // decoded through: what its span lost
    std::optional<TrackChecksums> checksums; // of a track of a disc
};

// How one job went.
struct Outcome {
    // 0; 1 when it failed; EXIT_USAGE when the command line asks what the input cannot give;
    // EXIT_READER_GONE when the reader of its output went away.
    int code = 0;
    bool album = false;                // a split: its records name their track
    std::vector<OutputResult> results; // one per output of its plan, in order; at least one
    std::optional<Failure> failure;    // what stopped it
    std::string about;                 // the name the failure is about: an input or an output
    // Said once each on stderr, of a job that ran: (name, text).
    std::vector<std::pair<std::string, std::string>> said;
    Md5Verdict md5 = Md5Verdict::unchecked;
    int64_t trailing_bytes = 0; // after the end of the stream's last frame
    bool repeatable = false;    // it read and wrote nothing for good: it may run again
    int sample_rate = 0;
    double seconds = 0; // the job's wall time
    // What measuring kept of each pair of its plan, in order (null: not measured), for the
    // album's loudness.
    std::vector<std::shared_ptr<const LoudnessBlocks>> measured;
    // Said once in a run however many jobs say it.
    std::vector<std::string> said_once;
    std::optional<uint32_t> image_crc32; // with checksums: the CRC32 of all the job's audio, end to end
};

// What a batch takes, as the command line says it.
struct BatchRequest {
    std::vector<std::string> inputs; // files, and folders with recursive
    std::string files_from;          // --files-from FILE, or - for standard input; empty: none
    bool null_separated = false;     // -0: the list is NUL-separated, else one a line
    bool recursive = false;          // -r: folders are walked for *.flac
    std::optional<std::pair<uint64_t, uint64_t>> shard; // --shard K/N
    std::string name;                // --name TEMPLATE; empty: the input's stem
    bool skip_existing = false;
    // The shard is taken by the folder of the relative path ("." for the walked folder itself),
    // so that an album is never cut in two.
    bool shard_by_folder = false;
};

// An input of a batch: its path, and the path its output mirrors and its shard is taken by
// (under the folder walked, or as listed).
struct BatchInput {
    std::string path, relative;
    std::optional<Failure> error; // what a walk found in its place: it fails as an input would
};

// The inputs a request names, in order: folders walked, lists read, one shard kept. Code 0, or
// EXIT_USAGE or 1 with a reason.
int gather_inputs(const BatchRequest &request, std::vector<BatchInput> &out, std::string &reason);

// The folder of a relative path, without a trailing '/': "." when it has none.
std::string folder_of_relative(const std::string &relative);
// The stable hash of a path that --shard takes: FNV-1a 64 of its bytes.
uint64_t fnv1a64(const std::string &bytes);

// Each input into dir (created when missing): its relative path's folders mirrored, its stem
// with the container's extension, or what the template makes of its tags; a job whose output
// name another took first is refused. False with a reason when dir cannot take them.
bool batch_jobs(const std::vector<BatchInput> &inputs, const std::string &dir, const BatchRequest &request,
                const ConvertSettings &settings, std::vector<Job> &jobs, std::string &reason);
std::vector<Job> test_jobs(const std::vector<BatchInput> &inputs);

// Albums split into their tracks by a cue sheet.
struct SplitRequest {
    std::string sheet;     // --cue SHEET, - for standard input; empty: the sheets stored in files
    std::string file;      // with a sheet, the FILE standing for its one FILE line; empty: none
    std::string dir;       // -d DIR; or
    std::string output;    // -o OUT, for one track; neither: the tracks are checked (test)
    std::string tracks;    // --tracks LIST ("2,5-7"; 0 is the hidden audio); empty: all
    Gaps gaps = Gaps::append;
    std::string encoding;  // --cue-encoding
    std::string name;      // --name TEMPLATE; empty: "NN - TITLE"
    bool skip_existing = false;
    // --split of a batch (several files, a list, a walk, a shard): each album in a folder of its
    // own, however many the batch keeps.
    bool several = false;
};

// The job of a .cue sheet (read now, its FILE lines found); code 0, or EXIT_USAGE or 1 with a
// reason about the name in about.
int sheet_job(const SplitRequest &request, Job &job, std::string &about, std::string &reason);
// One job per file, split by the sheet stored in it (a file that holds none is converted whole,
// into the name convert -d gives it); with several files or a walk, each album goes into a
// folder named after its file, under its mirrored folder. EXIT_USAGE or 1 with a reason.
int split_jobs(const std::vector<BatchInput> &inputs, const SplitRequest &request, const ConvertSettings &settings,
               std::vector<Job> &jobs, std::string &reason);

// Removes the temporaries that a killed run left in the folders of jobs' outputs: those no
// running mediaconv holds a lock on.
void remove_stale_temporaries(const std::vector<Job> &jobs);

// An output that would overwrite an input: each output's final target (symlinks followed;
// standard output's descriptor stdout_fd) against every input (standard input's descriptor for
// its names), by device and inode. Empty, or a message that names both.
std::string find_clash(const std::vector<Job> &jobs, int stdout_fd);
// The report FILE would overwrite an input of the jobs (their cue sheets too, and the ripper's log
// when one is read) or be one of their outputs: a message that says so, or empty.
std::string report_clash(const std::vector<Job> &jobs, const std::string &report, const std::string &log = "");

// Runs the jobs on workers workers in all: files side by side, and each file cut into segments
// by the workers left over when fewer files run than there are workers. done(i, outcome) is
// called as job i ends, one call at a time: first for the refused jobs, in order, then as they
// finish; when it returns false, no further job is started. A job that ran short of memory or
// descriptors waits for one that runs to end, and fewer run at once from then on.
void run_jobs(const std::vector<Job> &jobs, int workers, const ConvertSettings &settings,
              const std::function<bool(size_t, const Outcome &)> &done);

// The outcome of a job refused before it ran, or not run at all: one failed record, about input
// (empty: the job's first).
Outcome not_run(const Job &job, const Failure &why, const std::string &input = "");

// Removes every temporary and half-written output of the process; for the signal handler's
// thread, which exits right after.
void remove_partials();
