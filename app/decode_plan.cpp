#include "app/decode_plan.h"

#include <algorithm>

namespace {

constexpr int64_t SEGMENT_BYTES = 768 << 10; // a few seconds: a slow segment holds the others briefly
constexpr int MIN_SEGMENTS = 2;
constexpr int64_t LEAD_SAMPLES = 1024;  // compared at each boundary
constexpr int64_t METADATA_ROOM = 1 << 20; // tags and a picture before the audio

} // namespace

std::vector<Segment> plan_segments(const InputFile &in, int64_t first, std::optional<int64_t> end,
                                   std::optional<int64_t> start_timestamp, int workers, int64_t file_bytes)
{
    const StreamFormat &f = in.format();
    if (workers < 2 || f.total_samples <= 0)
        return {};
    // FLAC frames are never much larger than the samples they hold.
    const int64_t pcm_bytes = f.total_samples * f.channels * (f.bits_per_sample / 8);
    if (file_bytes > pcm_bytes + pcm_bytes / 16 + METADATA_ROOM)
        return {};
    // Boundaries fall on whole seconds: there a timestamp names exactly seconds x rate, at any
    // rate, and the plugin's own steps (sample_at) say which sample a seek lands on.
    const int64_t frame_bytes = int64_t{f.channels} * (f.bits_per_sample / 8);
    const int64_t seconds = std::max<int64_t>(1, SEGMENT_BYTES / (int64_t{f.sample_rate} * frame_bytes));
    const int64_t stop = end.value_or(f.total_samples);
    std::vector<Segment> plan{{first, std::nullopt, start_timestamp}};
    // The seek that lands a little before each boundary, by the plugin's steps too.
    const int64_t lead_units = (LEAD_SAMPLES * STREAM_TIME_BASE + f.sample_rate - 1) / f.sample_rate;
    for (int64_t k = 1;; k++) {
        const int64_t timestamp = k * seconds * STREAM_TIME_BASE;
        const int64_t at = in.sample_at(timestamp);
        if (at >= stop)
            break;
        const int64_t lead_at = in.sample_at(timestamp - lead_units);
        if (lead_at <= plan.back().first)
            continue;
        plan.back().end = at;
        plan.push_back({at, std::nullopt, timestamp - lead_units, at - lead_at});
    }
    plan.back().end = end; // the last runs to the end asked for, or of the stream
    if (plan.size() < MIN_SEGMENTS)
        return {};
    return plan;
}
