#include "through.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pump.h"

namespace {

// n samples of silence into sink; false when it had no room.
bool silence(PcmSink &sink, int64_t samples, const StreamFormat &f)
{
    const uint8_t zero = f.bits_per_sample == 8 ? 0x80 : 0; // 8-bit samples are unsigned
    const auto frame = static_cast<size_t>(f.frame_bytes());
    const size_t step = (size_t{1} << 16) / frame * frame;
    for (auto left = static_cast<size_t>(samples) * frame; left > 0;) {
        const size_t n = std::min(step, left);
        uint8_t *room = sink.claim(n);
        if (!room)
            return false;
        std::memset(room, zero, n);
        sink.advance(n);
        left -= n;
    }
    return true;
}

// The sink, counting what it is given.
struct Counted {
    PcmSink &sink;
    int64_t bytes = 0;
    uint8_t *claim(size_t n) { return sink.claim(n); }
    void advance(size_t n)
    {
        sink.advance(n);
        bytes += static_cast<int64_t>(n);
    }
};

} // namespace

DecodeResult decode_past_damage(const std::string &path, const StreamFormat &f, int64_t at, std::optional<int64_t> end,
                                bool failed, PcmSink &sink)
{
    DecodeResult out;
    const int64_t fb = f.frame_bytes(), total = f.total_samples;
    // What is owed: to the span's end, and never past the end the stream states.
    const std::optional<int64_t> owed = total >= 0 ? std::optional<int64_t>(end ? std::min(*end, total) : total) : end;
    std::vector<FrameStart> frames;
    bool indexed = false;
    std::vector<uint8_t> first_packet;
    while (!(end && at >= *end)) {
        if (!failed) { // a clean end before the stated one: nothing is made up for it
            if (total >= 0 && at < total)
                out.damage.push_back({at, total - 1, DamageRange::Cause::missing_end});
            return out;
        }
        if (total < 0) { // the plugin seeks only in a stream that states its length
            out.decode_failed = true;
            out.reason = "the stream states no length, so decoding cannot go on past damage";
            return out;
        }
        if (!indexed) {
            frames = frame_starts(path);
            std::stable_sort(frames.begin(), frames.end(), [](const FrameStart &a, const FrameStart &b) { return a.first_sample < b.first_sample; });
            indexed = true;
        }
        bool resumed = false, reaches_end = false;
        int64_t tried = -1;
        for (const FrameStart &frame : frames) {
            const int64_t c = frame.first_sample;
            if (c < at || c == tried)
                continue;
            if (end && c >= *end) {
                reaches_end = true; // frames after the span: what it lacks was lost, not cut off
                break;
            }
            reaches_end = total >= 0 && c + frame.block_size >= total;
            tried = c;
            InputFile in;
            Failure why;
            if (!in.open(path, why) || !in.open_codec(why)) {
                out.decode_failed = true; // the file went, or no memory: no more to be had
                out.short_of_memory = why.shortage == Shortage::memory;
                out.reason = why.message;
                return out;
            }
            // The frame must decode, else the next one is tried.
            if (!in.seek_to_sample(c, false))
                continue;
            const int size = in.next_packet();
            if (size <= 0)
                continue;
            first_packet.resize(static_cast<size_t>(size));
            const int got = in.decode(first_packet.data(), size);
            if (got <= 0)
                continue;
            if (c > at)
                out.damage.push_back({at, c - 1, DamageRange::Cause::frames});
            if (!silence(sink, c - at, f)) {
                out.sink_failed = true;
                return out;
            }
            out.bytes += (c - at) * fb;
            at = c;
            const int64_t keep = end ? std::min<int64_t>(got, (*end - at) * fb) : got;
            Counted counted{sink};
            uint8_t *room = keep > 0 ? sink.claim(static_cast<size_t>(keep)) : nullptr;
            if (keep > 0 && !room) {
                out.sink_failed = true;
                return out;
            }
            if (keep > 0) {
                std::memcpy(room, first_packet.data(), static_cast<size_t>(keep));
                sink.advance(static_cast<size_t>(keep));
            }
            const PumpResult r = pump(in, end ? (*end - at) * fb - keep : INT64_MAX, counted);
            out.bytes += keep + counted.bytes;
            at += (keep + counted.bytes) / fb;
            if (r.sink_failed || r.short_of_memory) {
                out.sink_failed = r.sink_failed;
                out.decode_failed = r.short_of_memory;
                out.short_of_memory = r.short_of_memory;
                return out;
            }
            failed = r.decode_failed;
            resumed = true;
            break;
        }
        if (resumed)
            continue;
        // No frame after it decodes. The stream's last frame there, all between damaged: silence
        // to the stated end; else the file ends inside the stream, and the rest is missing.
        if (reaches_end && owed && at < *owed) {
            out.damage.push_back({at, *owed - 1, DamageRange::Cause::frames});
            if (!silence(sink, *owed - at, f)) {
                out.sink_failed = true;
                return out;
            }
            out.bytes += (*owed - at) * fb;
        } else if (total >= 0 && at < total) {
            out.damage.push_back({at, total - 1, DamageRange::Cause::missing_end});
        }
        return out;
    }
    return out;
}
