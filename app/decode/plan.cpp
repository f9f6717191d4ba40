#include <algorithm>

#include "decode/decode.h"

namespace {

constexpr int64_t SEGMENT_BYTES = 768 << 10; // a few seconds: a slow segment holds the others briefly
constexpr size_t MIN_SEGMENTS = 2;
constexpr int64_t LEAD_SAMPLES = 1024;     // compared at each boundary
constexpr int64_t METADATA_ROOM = 1 << 20; // tags and a picture before the audio

} // namespace

std::vector<Segment> plan_segments(const InputFile &in, const Span &span, int workers, int64_t file_bytes)
{
    const std::vector<Segment> in_order{{span.first, span.end, 0}};
    const StreamFormat &f = in.format();
    if (workers < 2 || f.total_samples <= 0)
        return in_order;
    // FLAC frames are never much larger than the samples they hold.
    const int64_t pcm_bytes = f.total_samples * f.frame_bytes();
    if (file_bytes > pcm_bytes + pcm_bytes / 16 + METADATA_ROOM)
        return in_order;
    // Boundaries on whole seconds: the same samples at every rate, easy to name in a test.
    const int64_t seconds = std::max<int64_t>(1, SEGMENT_BYTES / (int64_t{f.sample_rate} * f.frame_bytes()));
    const int64_t stop = span.end.value_or(f.total_samples);
    std::vector<Segment> plan{{span.first, std::nullopt, 0}};
    for (int64_t k = 1;; k++) {
        const int64_t at = k * seconds * f.sample_rate;
        if (at >= stop)
            break;
        if (at - LEAD_SAMPLES <= plan.back().first)
            continue;
        plan.back().end = at;
        plan.push_back({at, std::nullopt, LEAD_SAMPLES});
    }
    plan.back().end = span.end; // the last runs to the end asked for, or of the stream
    if (plan.size() < MIN_SEGMENTS)
        return in_order;
    return plan;
}
