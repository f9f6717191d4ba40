// One file's samples cut into segments that several workers decode at once, each starting at a
// sample a seek reaches exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/media.h"

struct Segment {
    int64_t first;               // sample
    std::optional<int64_t> end;  // exclusive; unset: to the end of the stream
    std::optional<int64_t> seek; // unset: the stream's start
    // Samples that the seek lands before first: they must equal the end of the segment before,
    // which shows that the seek found the right frames (a file may hold other frames after
    // its stream, which a seek can fall into).
    int64_t lead = 0;
};

// Segments for [first, end) of in (end unset: to the end of the stream), or none when the file
// is better decoded in order: its total unknown, too short, one worker, or file_bytes more than
// its audio could take (seeks would wade through what follows it). start_timestamp is where the
// first segment seeks to (unset: it begins at the stream's start).
std::vector<Segment> plan_segments(const InputFile &in, int64_t first, std::optional<int64_t> end,
                                   std::optional<int64_t> start_timestamp, int workers, int64_t file_bytes);
