// Decoding a plan: one segment in order on the caller's thread, or several on workers, each
// through its own InputFile, handed to the sink in stream order.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>

#include "common/thread.h"

#include "decode/decode.h"
#include "pump.h"
#include "through.h"

namespace {

constexpr int SPARE_SEGMENTS = 2; // decoded segments that may wait for the writer, beyond one a worker

// Hands data to the sink in steps of whole sample frames: a sink never sees part of one.
bool store(PcmSink &sink, const uint8_t *data, size_t bytes, size_t frame_bytes)
{
    const size_t STEP = (size_t{1} << 16) / frame_bytes * frame_bytes;
    for (size_t at = 0; at < bytes;) {
        size_t n = std::min(STEP, bytes - at);
        uint8_t *room = sink.claim(n);
        if (!room)
            return false;
        std::memcpy(room, data + at, n);
        sink.advance(n);
        at += n;
    }
    return true;
}

// Offers the first hold bytes to held (which may refuse them, and so stop the pump) and passes
// the rest to the sink: a seek's lead to check, or what an earlier pass wrote. Past the hold,
// packets are decoded straight into the sink's room.
class HoldingSink {
public:
    using Held = std::function<bool(const uint8_t *data, size_t n, int64_t offset)>;
    HoldingSink(PcmSink &out, int64_t hold, size_t frame_bytes, Held held)
        : out(out), hold(hold), frame_bytes(frame_bytes), held(std::move(held))
    {
    }

    uint8_t *claim(size_t n)
    {
        if (refused || out_failed)
            return nullptr;
        direct = seen >= hold;
        if (direct) {
            uint8_t *room = out.claim(n);
            out_failed = room == nullptr;
            return room;
        }
        if (staging.size() < n)
            staging.resize(n);
        return staging.data();
    }
    void advance(size_t n)
    {
        if (direct) {
            out.advance(n);
            seen += static_cast<int64_t>(n);
            return;
        }
        const auto at = static_cast<size_t>(std::min<int64_t>(hold - seen, static_cast<int64_t>(n)));
        refused = !held(staging.data(), at, seen);
        seen += static_cast<int64_t>(n);
        if (!refused && at < n && !store(out, staging.data() + at, n - at, frame_bytes))
            out_failed = true;
    }

    bool refused = false;    // held said no
    bool out_failed = false; // the sink had no room

private:
    PcmSink &out;
    const int64_t hold; // whole sample frames
    const size_t frame_bytes;
    Held held;
    std::vector<uint8_t> staging;
    int64_t seen = 0;
    bool direct = false; // the claimed room is the sink's
};

// [first, end) of in, in order, into sink; the first written bytes were written before and
// are decoded again and passed over.
DecodeResult in_order(InputFile &in, int64_t first, std::optional<int64_t> end, int64_t written, PcmSink &sink)
{
    DecodeResult out;
    out.bytes = written;
    if (!in.seek_to_sample(first)) {
        out.decode_failed = true;
        out.reason = "cannot seek to sample " + std::to_string(first);
        return out;
    }
    const int64_t frame_bytes = in.format().frame_bytes();
    HoldingSink held(sink, written, static_cast<size_t>(frame_bytes), [](const uint8_t *, size_t, int64_t) { return true; });
    PumpResult r = pump(in, end ? (*end - first) * frame_bytes : INT64_MAX, held);
    out.bytes = std::max(written, r.bytes);
    out.decode_failed = r.decode_failed;
    out.short_of_memory = r.short_of_memory;
    out.sink_failed = held.out_failed;
    return out;
}

// The whole plan as one segment in order; the first written bytes were written before.
DecodeResult plan_in_order(InputFile &in, const std::vector<Segment> &plan, int64_t written, PcmSink &sink)
{
    return in_order(in, plan.front().first, plan.back().end, written, sink);
}

// A segment's PCM, in a buffer that goes back to the pool once written.
struct SegmentBuffer {
    std::vector<uint8_t> bytes;
    size_t used = 0;
};

struct SegmentSink {
    SegmentBuffer &buf;
    uint8_t *claim(size_t n)
    {
        if (buf.bytes.size() < buf.used + n)
            buf.bytes.resize(std::max(buf.used + n, std::min(buf.bytes.capacity(), buf.bytes.size() * 2)));
        return buf.bytes.data() + buf.used;
    }
    void advance(size_t n) { buf.used += n; }
};

struct SegmentState {
    SegmentBuffer *buffer = nullptr;
    PumpResult result;
    bool done = false;
};

class Run {
public:
    Run(const std::string &path, const std::vector<Segment> &plan, int workers, int64_t frame_bytes)
        : path(path), plan(plan), frame_bytes(frame_bytes), states(plan.size()),
          storage(static_cast<size_t>(workers + SPARE_SEGMENTS)), hand_out(plan.size() - 1),
          workers_share(plan.size() - 1)
    {
        for (SegmentBuffer &b : storage)
            free_buffers.push_back(&b);
    }

    // Counted before the thread runs, so the writer never sees no worker too soon.
    void count_worker(int change)
    {
        std::lock_guard<std::mutex> guard(lock);
        running += change;
        segment_done.notify_one();
    }

    // A worker that cannot open the file or runs short leaves its segments to the others, and
    // the caller's instance decodes in order what none of them can.
    void work()
    {
        try {
            InputFile in;
            Failure ignored;
            if (in.open(path, ignored) && in.open_codec(ignored)) {
                size_t k;
                SegmentBuffer *buf;
                while (take(k, buf))
                    decode_segment(in, k, *buf);
            }
        } catch (const std::bad_alloc &) {
        }
        std::lock_guard<std::mutex> guard(lock);
        running--;
        segment_done.notify_one();
    }

    // Writes the workers' segments in order, then decodes the last one itself, straight into
    // the sink: it runs to the end of the stream, which may hold far more than the stated total.
    DecodeResult write_in_order(InputFile &tail, PcmSink &sink)
    {
        std::vector<uint8_t> joint; // the end of the segment written last
        int64_t written = 0;
        for (size_t k = 0; k < workers_share; k++) {
            std::unique_lock<std::mutex> guard(lock);
            segment_done.wait(guard, [&] { return states[k].done || running == 0; });
            if (!states[k].done) { // every worker is gone, none could open the file: this one can
                guard.unlock();
                return rest_in_order(tail, written, sink);
            }
            SegmentState s = states[k];
            guard.unlock();
            const Segment &seg = plan[k];
            const auto lead = static_cast<size_t>(seg.lead * frame_bytes);
            const auto wanted = static_cast<size_t>((*seg.end - seg.first) * frame_bytes);
            const SegmentBuffer &buf = *s.buffer;
            const bool sound = !s.result.decode_failed && buf.used == lead + wanted && joins(joint, buf.bytes.data(), lead);
            bool stored = true;
            if (sound) {
                stored = store(sink, buf.bytes.data() + lead, wanted, static_cast<size_t>(frame_bytes));
                written += static_cast<int64_t>(wanted);
                keep_joint(joint, buf.bytes.data() + lead, wanted, k + 1);
            }
            give_back(s.buffer);
            if (!stored) {
                DecodeResult out;
                out.bytes = written;
                out.sink_failed = true;
                return out;
            }
            if (!sound)
                return rest_in_order(tail, written, sink);
        }
        return decode_last(tail, joint, written, sink);
    }

    void finish()
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
        buffer_free.notify_all();
    }

private:
    // The next segment and a buffer for it; false when there is nothing more to do.
    bool take(size_t &k, SegmentBuffer *&buf)
    {
        // Segments and their buffers go out in stream order, so the oldest segment not yet
        // written always has a buffer and a worker: the writer never waits forever.
        std::unique_lock<std::mutex> guard(lock);
        buffer_free.wait(guard, [&] { return stop || next >= hand_out || !free_buffers.empty(); });
        if (stop || next >= hand_out)
            return false;
        k = next++;
        buf = free_buffers.back();
        free_buffers.pop_back();
        return true;
    }

    void decode_segment(InputFile &in, size_t k, SegmentBuffer &buf)
    {
        const Segment &s = plan[k];
        const int64_t wanted = (*s.end - s.first + s.lead) * frame_bytes;
        buf.used = 0;
        PumpResult r;
        try {
            // Room for the segment and the packet that crosses its end, once.
            buf.bytes.reserve(static_cast<size_t>(wanted + in.packet_bytes_bound()));
            // No fallback: a seek that fails sends the rest through one decoder in order.
            if (in.seek_to_sample(s.first - s.lead, false)) {
                SegmentSink sink{buf};
                r = pump(in, wanted, sink, &stop);
            } else {
                r.decode_failed = true;
            }
        } catch (const std::bad_alloc &) {
            r.decode_failed = true; // no room for the segment: it fails like a damaged one
        }
        std::lock_guard<std::mutex> guard(lock);
        states[k] = {&buf, r, true};
        // The stream ends at a failed or short segment: nothing after it is needed.
        if (r.decode_failed || (r.bytes < wanted && !stop)) {
            hand_out = std::min(hand_out, k + 1);
            buffer_free.notify_all(); // idle workers: nothing more to take
        }
        segment_done.notify_one();
    }

    void give_back(SegmentBuffer *buf)
    {
        std::lock_guard<std::mutex> guard(lock);
        free_buffers.push_back(buf);
        buffer_free.notify_one();
    }

    // The last segment: its lead is checked before anything of it is written.
    DecodeResult decode_last(InputFile &tail, const std::vector<uint8_t> &joint, int64_t written, PcmSink &sink)
    {
        finish();
        const Segment &last = plan.back();
        const int64_t lead_bytes = last.lead * frame_bytes;
        if (!tail.seek_to_sample(last.first - last.lead, false))
            return rest_in_order(tail, written, sink);
        HoldingSink held(sink, lead_bytes, static_cast<size_t>(frame_bytes), [&](const uint8_t *data, size_t n, int64_t offset) {
            return joint.size() >= static_cast<size_t>(lead_bytes) &&
                   std::memcmp(joint.data() + joint.size() - lead_bytes + offset, data, n) == 0;
        });
        PumpResult r = pump(tail, last.end ? (*last.end - last.first) * frame_bytes + lead_bytes : INT64_MAX, held);
        if (held.refused || r.bytes < lead_bytes)
            return rest_in_order(tail, written, sink);
        DecodeResult out;
        out.bytes = written + (r.bytes - lead_bytes);
        out.decode_failed = r.decode_failed;
        out.short_of_memory = r.short_of_memory;
        out.sink_failed = held.out_failed;
        return out;
    }

    // The plan again as one segment in order, from its start: what is written is passed over.
    DecodeResult rest_in_order(InputFile &tail, int64_t written, PcmSink &sink)
    {
        finish();
        return plan_in_order(tail, plan, written, sink);
    }

    // The first n bytes of data equal the last n of joint: the seek found the right frames.
    static bool joins(const std::vector<uint8_t> &joint, const uint8_t *data, size_t n)
    {
        return n == 0 || (n <= joint.size() && std::memcmp(joint.data() + joint.size() - n, data, n) == 0);
    }

    // Keeps what the segment after this one must begin with.
    void keep_joint(std::vector<uint8_t> &joint, const uint8_t *data, size_t n, size_t next_segment) const
    {
        const auto lead = next_segment < plan.size() ? static_cast<size_t>(plan[next_segment].lead * frame_bytes) : 0;
        const size_t keep = std::min(lead, n);
        joint.assign(data + n - keep, data + n);
    }

    const std::string &path;
    const std::vector<Segment> &plan;
    const int64_t frame_bytes;

    std::mutex lock; // guards the members below
    // Two signals, each waking only who waits for it: a segment done (the writer, in order)
    // and a buffer back in the pool (one idle worker).
    std::condition_variable segment_done, buffer_free;
    std::vector<SegmentState> states;
    std::vector<SegmentBuffer> storage;
    std::vector<SegmentBuffer *> free_buffers;
    size_t next = 0;             // the next segment to hand out
    size_t hand_out;             // segments from here on are not needed
    const size_t workers_share;  // every segment but the last
    int running = 0;             // workers started and not yet done
    std::atomic<bool> stop{false}; // also read by the pumps, between packets
};

} // namespace

namespace {

DecodeResult decode_segments(InputFile &in, const std::string &path, const std::vector<Segment> &plan, int workers,
                             PcmSink &sink)
{
    if (plan.size() < 2 || workers < 2)
        return plan_in_order(in, plan, 0, sink);
    Run run(path, plan, workers, in.format().frame_bytes());
    struct Joined {
        Run &run;
        std::vector<Thread> threads;
        ~Joined()
        {
            run.finish();
            threads.clear(); // joins them
        }
    } workers_of{run, {}};
    for (int t = 0; t < workers; t++) {
        run.count_worker(1);
        try {
            workers_of.threads.emplace_back([&run] { run.work(); });
        } catch (const std::exception &) {
            run.count_worker(-1); // the system gives no more threads: fewer workers
            break;
        }
    }
    if (workers_of.threads.empty()) // no thread at all: the plan as one segment, on this one
        return plan_in_order(in, plan, 0, sink);
    return run.write_in_order(in, sink);
}

} // namespace

DecodeResult decode_plan(InputFile &in, const std::string &path, const std::vector<Segment> &plan, int workers,
                         PcmSink &sink, bool through_errors)
{
    DecodeResult r = decode_segments(in, path, plan, workers, sink);
    if (!through_errors || r.sink_failed || r.short_of_memory)
        return r;
    // Damage is met in order, however many workers decoded what came before it: the same
    // samples and ranges as on one.
    const int64_t frame_bytes = in.format().frame_bytes(), total = in.format().total_samples;
    const int64_t at = plan.front().first + r.bytes / frame_bytes;
    const std::optional<int64_t> end = plan.back().end;
    if (!r.decode_failed && ((end && at >= *end) || (!end && (total < 0 || at >= total))))
        return r; // sound
    DecodeResult rest = decode_past_damage(path, in.format(), at, end, r.decode_failed, sink);
    rest.bytes += r.bytes;
    return rest;
}
