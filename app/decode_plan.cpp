#include "app/decode_plan.h"

#include <algorithm>

namespace {

constexpr int64_t SEGMENT_BYTES = 768 << 10; // a few seconds: a slow segment holds the others briefly
constexpr int MIN_SEGMENTS = 2;

} // namespace

std::vector<Segment> plan_segments(const InputFile &in, int64_t first, std::optional<int64_t> end,
                                   std::optional<int64_t> start_timestamp, int workers)
{
    const StreamFormat &f = in.format();
    if (workers < 2 || f.total_samples <= 0)
        return {};
    // Boundaries fall on whole seconds: there a timestamp names exactly seconds x rate, at any
    // rate, and the plugin's own steps (sample_at) say which sample a seek lands on.
    const int64_t frame_bytes = int64_t{f.channels} * (f.bits_per_sample / 8);
    const int64_t seconds = std::max<int64_t>(1, SEGMENT_BYTES / (int64_t{f.sample_rate} * frame_bytes));
    const int64_t stop = end.value_or(f.total_samples);
    std::vector<Segment> plan{{first, std::nullopt, start_timestamp}};
    for (int64_t k = 1;; k++) {
        const int64_t timestamp = k * seconds * STREAM_TIME_BASE;
        const int64_t at = in.sample_at(timestamp);
        if (at >= stop)
            break;
        if (at <= plan.back().first)
            continue;
        plan.back().end = at;
        plan.push_back({at, std::nullopt, timestamp});
    }
    plan.back().end = end; // the last runs to the end asked for, or of the stream
    if (plan.size() < MIN_SEGMENTS)
        return {};
    return plan;
}
