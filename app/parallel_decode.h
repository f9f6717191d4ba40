// Several workers decode the segments of one file side by side, each through its own
// InputFile; the PCM goes to the writer in stream order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/decode_plan.h"
#include "app/pump.h"
#include "app/writer.h"

struct ParallelResult {
    PumpResult pump;     // as the sequential pump reports it
    bool started = true; // false: no worker thread could be had; nothing was decoded
    std::string reason;  // why decoding failed, when the framework says more than "stopped"
};

// Decodes plan's segments of the file at path (what InputFile opens) with up to workers threads
// and hands them to writer in order; tail, the caller's instance of the same file, decodes the
// last segment, to the end of the stream. Stops at the first segment that fails or ends short;
// the bytes then count only what came before it in the stream, as the sequential path would.
// progress is called now and then with the samples decoded so far, by all workers.
ParallelResult decode_segments(InputFile &tail, const std::string &path, const std::vector<Segment> &plan, int workers,
                               int64_t frame_bytes, PcmWriter &writer, const std::function<void(int64_t)> &progress);
