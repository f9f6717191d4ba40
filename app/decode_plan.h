// One file's samples cut into segments that several workers decode at once, each starting at a
// sample a seek reaches exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/media.h"

struct Segment {
    int64_t first;              // sample
    std::optional<int64_t> end; // exclusive; unset: to the end of the stream
    std::optional<int64_t> seek; // the timestamp that lands on first; unset: the stream's start
};

// Segments for [first, end) of in (end unset: to the end of the stream), or none when the file
// is better decoded in order: its total unknown, too short, or one worker. start_timestamp is
// where the first segment seeks to (unset: it begins at the stream's start).
std::vector<Segment> plan_segments(const InputFile &in, int64_t first, std::optional<int64_t> end,
                                   std::optional<int64_t> start_timestamp, int workers);
