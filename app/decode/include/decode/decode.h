// The decode stage: a span of one file's samples, cut into segments that several workers decode
// at once, or decoded in order as one; the PCM reaches the sink in stream order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/pcm_sink.h"
#include "input/input.h"

// Samples [first, end) of a stream; end unset: to the end of the stream.
struct Span {
    int64_t first = 0;
    std::optional<int64_t> end;
};

struct Segment {
    int64_t first;              // sample
    std::optional<int64_t> end; // exclusive; unset: to the end of the stream
    // Samples decoded before first: they must equal the end of the segment before, which shows
    // that the seek found the right frames (a file may hold other frames after its stream,
    // which a seek can fall into).
    int64_t lead = 0;
};

// The segments of span in in for up to workers workers: several, each starting on a whole
// second, or the whole span as one when the file is better decoded in order (its total
// unknown, too short, one worker, or file_bytes more than its audio could take, where seeks
// would wade through what follows it).
std::vector<Segment> plan_segments(const InputFile &in, const Span &span, int workers, int64_t file_bytes);

// A stretch of a stream that decoding could not give, in the stream's samples.
struct DamageRange {
    int64_t first = 0, last = 0; // inclusive
    enum class Cause {
        frames,      // frames lost between sound ones (or to the stated end): silence in their place
        missing_end, // the stream ends before the end it states: nothing in its place
    } cause = Cause::frames;
};

struct DecodeResult {
    int64_t bytes = 0;          // PCM handed to the sink, in stream order
    bool decode_failed = false; // a packet or its decoding failed: not the regular end
    bool sink_failed = false;   // the sink had no room: writing failed
    bool short_of_memory = false; // decoding failed for want of memory, not on damage
    std::string reason;         // why, when the framework says more than "stopped"
    std::vector<DamageRange> damage; // decoded through: what was lost, in order
};

// Decodes plan into sink in stream order: one segment on this thread through in, several on up
// to workers threads, each through its own instance of the file at path (what in opened), the
// last through in. A segment that fails, ends short or does not join the one before re-plans
// the rest as one segment in order, which then meets whatever decoding in order meets.
// Through errors, decoding goes on past damage: from the first sound frame after it, each frame
// lost replaced by silence of its samples, so that what follows stays at its time; a stream
// that ends before its stated end is not padded. The ranges lost are in damage.
DecodeResult decode_plan(InputFile &in, const std::string &path, const std::vector<Segment> &plan, int workers,
                         PcmSink &sink, bool through_errors = false);
