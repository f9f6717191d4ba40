// A job's plan: its outputs, each a span of the disc (the job's files end to end) into a sink.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "input/input.h"
#include "jobs/jobs.h"
#include "output/output.h"

// One pair of the plan: a span of samples and where they go.
struct Pair {
    Span span;            // on the disc
    OutputTarget output;  // nothing: the samples are checked only
    Tags tags;            // for PCM containers that carry them
    Carried carried;      // for encoders: the comments and pictures it keeps
    std::optional<int> track;
    size_t file = 0;      // the input it begins in
    bool drop_if_silent = false; // hidden audio before track 1 is kept only when it holds a sound
    std::string shown;    // its name in messages
    // The samples it will hold, as its output's header states them: its span's, or to the
    // stream's stated end; unset when nothing vouches for them (the stream states no length).
    std::optional<int64_t> expected;

    enum class State { waiting, skipped, open, done, failed, dropped };
    State state = State::waiting;
    std::unique_ptr<PcmWriter> writer;
    std::unique_ptr<LoudnessMeter> meter; // set: its audio is measured
    std::unique_ptr<ChecksumSink> checksums; // set: its rip checksums are computed
    std::optional<TrackChecksums> checksum_result;
    DiscPlace place;      // the disc's first or last track
    int64_t received = 0; // samples
    bool silent = true;
    std::optional<Failure> error; // why it failed
    bool published = false;       // put in place: the job can no longer be run again
};

struct Plan {
    std::vector<Pair> pairs; // in stream order, none overlapping
    bool tracks = false;     // the pairs are an album's tracks (else one output, of a whole file or a clip)
    std::vector<std::pair<std::string, std::string>> said; // notes and warnings
};

// The job's inputs, opened, and where each begins on the disc.
struct Disc {
    std::vector<std::unique_ptr<OpenInput>> files;
    std::vector<std::optional<int64_t>> offsets; // unset: after a file of unknown length
    PcmLayout layout;

    // Samples of file i; -1 when it does not state them.
    int64_t length(size_t i) const { return files[i]->file.format().total_samples; }
    // The input that holds disc sample at.
    size_t file_at(int64_t at) const
    {
        size_t i = 0;
        while (i + 1 < offsets.size() && offsets[i + 1] && *offsets[i + 1] <= at)
            i++;
        return i;
    }
};

// A failure of a plan: its code (1 or EXIT_USAGE) and why.
struct PlanFailure {
    int code = 1;
    std::string about;
    Failure why;
};

// The span --start, --end and --duration ask of in; false with a reason when it cannot be had.
// An end past the end of the stream is the end, and note says so.
bool clip_span(const InputFile &in, const ConvertSettings &s, Span &span, std::string &note, std::string &reason);
// The note for an end past the end of a stream of unknown length, found when it ended.
std::string past_the_end_note(int64_t end, int64_t reached, int rate);
// An output's name in messages: its path made safe, or "standard output".
std::string shown_output(const OutputTarget &t);
// The plan of a whole file or a clip: one pair, into output.
bool whole_plan(const Job &job, const Disc &disc, const ConvertSettings &s, const OutputTarget &output, Plan &plan,
                PlanFailure &failure);
