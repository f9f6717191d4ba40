#include "app/parallel_decode.h"

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

constexpr int SPARE_SEGMENTS = 2; // decoded segments that may wait for the writer, beyond one a worker
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(100);
constexpr size_t MAX_PACKET_BYTES = 4608 * 8 * 2; // the largest usual block: 4608 samples of 8 channels

// A segment's PCM, in a buffer that goes back to the pool once written.
struct SegmentBuffer {
    std::vector<uint8_t> bytes;
    size_t used = 0;
};

struct SegmentSink {
    SegmentBuffer &buf;
    std::atomic<int64_t> &decoded;
    uint8_t *claim(size_t n)
    {
        if (buf.bytes.size() < buf.used + n)
            buf.bytes.resize(std::max(buf.used + n, std::min(buf.bytes.capacity(), buf.bytes.size() * 2)));
        return buf.bytes.data() + buf.used;
    }
    void advance(size_t n)
    {
        buf.used += n;
        decoded.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    }
};

bool store(PcmWriter &writer, const uint8_t *data, size_t bytes)
{
    constexpr size_t STEP = 1 << 16;
    for (size_t at = 0; at < bytes;) {
        size_t n = std::min(STEP, bytes - at);
        uint8_t *room = writer.claim(n);
        if (!room)
            return false;
        std::memcpy(room, data + at, n);
        writer.advance(n);
        at += n;
    }
    return true;
}

// Decodes into a staging buffer, then offers the first hold bytes to held (which may refuse
// them, and so stop the pump) and writes the rest: a seek's lead, or what an earlier pass wrote.
struct SplitSink {
    using Held = std::function<bool(const uint8_t *data, size_t n, int64_t offset)>;
    SplitSink(PcmWriter &writer, int64_t hold, Held held, std::function<void(int64_t)> counted)
        : writer(writer), hold(hold), held(std::move(held)), counted(std::move(counted))
    {
    }
    PcmWriter &writer;
    int64_t hold;
    Held held;
    std::function<void(int64_t)> counted; // bytes through so far, hold included
    std::vector<uint8_t> staging;
    bool refused = false;
    bool writer_failed = false;
    int64_t seen = 0;
    uint8_t *claim(size_t n)
    {
        if (refused || writer_failed)
            return nullptr;
        if (staging.size() < n)
            staging.resize(n);
        return staging.data();
    }
    void advance(size_t n)
    {
        size_t at = 0;
        if (seen < hold) {
            at = static_cast<size_t>(std::min<int64_t>(hold - seen, static_cast<int64_t>(n)));
            refused = !held(staging.data(), at, seen);
        }
        seen += static_cast<int64_t>(n);
        if (!refused && at < n && !store(writer, staging.data() + at, n - at))
            writer_failed = true;
        counted(seen);
    }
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
          hand_out_at_start(plan.size() - 1)
    {
        for (SegmentBuffer &b : storage)
            free_buffers.push_back(&b);
    }

    void work()
    {
        InputFile in;
        std::string why;
        if (!in.open(path, why) || !in.open_codec(why)) {
            std::lock_guard<std::mutex> guard(lock);
            failure = why;
            running--;
            segment_done.notify_one();
            return;
        }
        bool fresh = true;
        for (;;) {
            size_t k;
            SegmentBuffer *buf;
            {
                // Segments and their buffers go out in stream order, so the oldest segment not
                // yet written always has a buffer and a worker: the writer never waits forever.
                std::unique_lock<std::mutex> guard(lock);
                buffer_free.wait(guard, [&] { return stop || next >= hand_out || !free_buffers.empty(); });
                if (stop || next >= hand_out)
                    break;
                k = next++;
                buf = free_buffers.back();
                free_buffers.pop_back();
            }
            const Segment &s = plan[k];
            buf->used = 0;
            if (s.end) // room for the segment and the packet that crosses its end, once
                buf->bytes.reserve(static_cast<size_t>((*s.end - s.first) * frame_bytes) + MAX_PACKET_BYTES);
            PumpResult r;
            // A fresh instance stands at the start; another goes back there for a segment that has no seek.
            const bool placed = s.seek ? in.seek(*s.seek) : (fresh || in.seek(0));
            fresh = false;
            try {
                if (placed) {
                    SegmentSink sink{*buf, decoded};
                    r = pump(in, (*s.end - s.first + s.lead) * frame_bytes, sink, &stop);
                } else {
                    r.decode_failed = true;
                }
            } catch (const std::bad_alloc &) {
                r.decode_failed = true; // no room for the segment: it fails like a damaged one
            }
            std::lock_guard<std::mutex> guard(lock);
            states[k] = {buf, r, true};
            // The stream ends at a failed or short segment: nothing after it is needed.
            if (r.decode_failed || (r.bytes < (*s.end - s.first + s.lead) * frame_bytes && !stop)) {
                hand_out = std::min(hand_out, k + 1);
                buffer_free.notify_all(); // idle workers: nothing more to take
            }
            segment_done.notify_one();
        }
        std::lock_guard<std::mutex> guard(lock);
        running--;
        segment_done.notify_one();
    }

    // Writes the workers' segments in order, then decodes the last one itself, straight into
    // the writer: it runs to the end of the stream, which may hold far more than the stated total.
    // A segment that fails, ends short or does not join the one before sends the rest through
    // one decoder in order, which then meets whatever the sequential path would.
    ParallelResult write_in_order(InputFile &tail, PcmWriter &writer, const std::function<void(int64_t)> &progress)
    {
        ParallelResult out;
        std::vector<uint8_t> joint; // the end of the segment written last
        for (size_t k = 0; k < hand_out_at_start; k++) {
            std::unique_lock<std::mutex> guard(lock);
            while (!states[k].done && running > 0) {
                segment_done.wait_for(guard, PROGRESS_EVERY);
                progress(decoded.load(std::memory_order_relaxed) / frame_bytes);
            }
            if (!states[k].done) { // every worker is gone: none could open the file
                out.pump.decode_failed = true;
                out.reason = failure;
                return out;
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
                stored = store(writer, buf.bytes.data() + lead, wanted);
                out.pump.bytes += static_cast<int64_t>(wanted);
                keep_joint(joint, buf.bytes.data() + lead, wanted, k + 1);
            }
            guard.lock();
            free_buffers.push_back(s.buffer);
            buffer_free.notify_one();
            guard.unlock();
            progress(decoded.load(std::memory_order_relaxed) / frame_bytes);
            if (!stored) {
                out.pump.sink_failed = true;
                return out;
            }
            if (!sound)
                return in_order_from(out.pump.bytes, writer, progress);
        }
        // The last segment: its lead is checked before anything of it is written.
        finish();
        const Segment &last = plan.back();
        const int64_t before = out.pump.bytes;
        const int64_t lead_bytes = last.lead * frame_bytes;
        if (!tail.seek(*last.seek))
            return in_order_from(before, writer, progress);
        SplitSink sink{writer, lead_bytes,
                       [&](const uint8_t *data, size_t n, int64_t offset) {
                           return joint.size() >= static_cast<size_t>(lead_bytes) &&
                                  std::memcmp(joint.data() + joint.size() - lead_bytes + offset, data, n) == 0;
                       },
                       [&](int64_t seen) { progress((before + std::max<int64_t>(0, seen - lead_bytes)) / frame_bytes); }};
        PumpResult r = pump(tail, last.end ? (*last.end - last.first) * frame_bytes + lead_bytes : INT64_MAX, sink);
        if (sink.refused || r.bytes < lead_bytes)
            return in_order_from(before, writer, progress);
        out.pump.bytes = before + (r.bytes - lead_bytes);
        out.pump.decode_failed = r.decode_failed;
        out.pump.sink_failed = sink.writer_failed;
        return out;
    }

    // From the stream's start (or the first segment's seek), one decoder in order: the written
    // bytes are decoded again and passed over, the rest written.
    ParallelResult in_order_from(int64_t written, PcmWriter &writer, const std::function<void(int64_t)> &progress)
    {
        finish();
        ParallelResult out;
        out.pump.bytes = written;
        InputFile in;
        std::string why;
        if (!in.open(path, why) || !in.open_codec(why)) {
            out.pump.decode_failed = true;
            out.reason = why;
            return out;
        }
        if (plan.front().seek && !in.seek(*plan.front().seek)) {
            out.pump.decode_failed = true;
            return out;
        }
        SplitSink sink{writer, written, [](const uint8_t *, size_t, int64_t) { return true; },
                       [&](int64_t seen) { progress(seen / frame_bytes); }};
        const Segment &last = plan.back();
        PumpResult r = pump(in, last.end ? (*last.end - plan.front().first) * frame_bytes : INT64_MAX, sink);
        out.pump.bytes = r.bytes;
        out.pump.decode_failed = r.decode_failed;
        out.pump.sink_failed = sink.writer_failed;
        return out;
    }

    void finish()
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
        buffer_free.notify_all();
    }

private:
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
    std::atomic<int64_t> decoded{0};

    std::mutex lock; // guards the members below
    // Two signals, each waking only who waits for it: a segment done (the writer, in order)
    // and a buffer back in the pool (one idle worker).
    std::condition_variable segment_done, buffer_free;
    std::vector<SegmentState> states;
    std::vector<SegmentBuffer> storage;
    std::vector<SegmentBuffer *> free_buffers;
    size_t next = 0;     // the next segment to hand out
    size_t hand_out;     // segments from here on are not needed
    const size_t hand_out_at_start; // the workers' share: every segment but the last
    int running = 0;     // workers started and not yet done
    std::string failure; // why a worker could not open the file
    std::atomic<bool> stop{false}; // also read by the pumps, between packets

public:
    // Counted before the thread runs, so the writer never sees no worker too soon.
    void count_worker(int change)
    {
        std::lock_guard<std::mutex> guard(lock);
        running += change;
        segment_done.notify_one();
    }
};

} // namespace

ParallelResult decode_segments(InputFile &tail, const std::string &path, const std::vector<Segment> &plan, int workers,
                               int64_t frame_bytes, PcmWriter &writer, const std::function<void(int64_t)> &progress)
{
    Run run(path, plan, workers, frame_bytes);
    struct Joined {
        Run &run;
        std::vector<std::thread> threads;
        ~Joined()
        {
            run.finish();
            for (std::thread &t : threads)
                t.join();
        }
    } workers_of{run, {}};
    for (int t = 0; t < workers; t++) {
        run.count_worker(1);
        try {
            workers_of.threads.emplace_back([&run] { run.work(); });
        } catch (const std::system_error &) {
            run.count_worker(-1); // the system gives no more threads: fewer workers
            break;
        }
    }
    if (workers_of.threads.empty()) {
        ParallelResult none;
        none.started = false;
        return none;
    }
    return run.write_in_order(tail, writer, progress);
}
