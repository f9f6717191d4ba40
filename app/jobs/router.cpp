/*
 * Splits a run of decoded samples among the pairs of a plan, avoiding copies where a packet fits
 * one pair. The caller asks claim for room, fills it, then calls advance, which feeds the hash,
 * the meters and the writers and moves pos on. begin_run comes before the first claim, and
 * end_of_stream after the last advance, to finish pairs that reaching a span's end did not. The
 * first failure is kept and makes later claims return null.
 */
#include "router.h"

#include <algorithm>
#include <cstring>

PlanRouter::PlanRouter(std::span<Pair> pairs, const PcmLayout &layout, const ConvertSettings &settings, bool skip_complete,
                       bool alone)
    : pairs(pairs), alone(alone), layout(layout), frame_bytes(static_cast<size_t>(layout.frame_bytes())), settings(settings),
      skip_complete(skip_complete)
{
}

void PlanRouter::begin_run(int64_t sample, StreamMd5 *hash)
{
    pos = sample;
    md5 = hash;
}

// at only moves forward, so samples must be asked for in rising order and the pairs must be
// sorted. Ends are exclusive: with pairs 0 to 100 and 150 to 200, sample 100 passes the first and
// gives null, as the second has not begun.
Pair *PlanRouter::pair_at(int64_t sample)
{
    while (at < pairs.size()) {
        Pair &p = pairs[at];
        if (p.state == Pair::State::skipped || (p.span.end && *p.span.end <= sample)) {
            at++;
            continue;
        }
        return p.span.first <= sample ? &p : nullptr;
    }
    return nullptr;
}

bool PlanRouter::writes(const Pair &p) const
{
    return p.output.kind != OutputTarget::Kind::nothing && !settings.measure_only;
}

// The state is set before the writer is opened, so that a failure there can replace it with
// failed. A pair already done, dropped or failed gives false.
bool PlanRouter::open(Pair &p)
{
    if (p.state != Pair::State::waiting)
        return p.state == Pair::State::open;
    p.state = Pair::State::open;
    // Hidden audio that may be silent opens its output only once it holds a sound.
    if (!writes(p) || p.drop_if_silent)
        return true;
    return open_writer(p);
}

bool PlanRouter::open_writer(Pair &p)
{
    const auto fb = static_cast<uint64_t>(frame_bytes);
    const std::optional<uint64_t> data_bytes =
        p.expected ? std::optional<uint64_t>(static_cast<uint64_t>(*p.expected) * fb) : std::nullopt;
    // An output that is not complete is converted again.
    WriterSettings ws{settings.force || skip_complete, settings.stdout_fd, settings.compression_level, settings.bitrate,
                      settings.vbr_quality, nullptr};
    if (settings.progress && alone && data_bytes && *data_bytes > 0) {
        const int64_t total = static_cast<int64_t>(*data_bytes / fb);
        // The writer outlives the router (it is put in place after decoding): nothing of the
        // router's is reached from its thread.
        ws.on_written = [progress = settings.progress, total, fb](uint64_t bytes) {
            progress(static_cast<int64_t>(bytes / fb), total);
        };
    }
    Failure why;
    p.writer = PcmWriter::open(p.output, container_for(settings.format, p.output), layout, settings.tags ? p.tags : Tags{},
                               &p.carried, data_bytes, ws, why);
    if (!p.writer) {
        fail(p, why);
        return false;
    }
    take_note(p);
    return true;
}

// reader_gone is asked before the writer is destroyed, and stays true once a writer has reported
// it. Later failures do not replace the first, so the original cause is the one kept.
void PlanRouter::fail(Pair &p, const Failure &why)
{
    p.state = Pair::State::failed;
    reader_gone_ = reader_gone_ || (p.writer && p.writer->reader_gone());
    p.writer.reset();
    if (!failure_) {
        failure_ = why;
        failed_pair_ = &p;
    }
}

void PlanRouter::writer_failed(Pair &p)
{
    std::string reason;
    p.writer->finish(reason); // the writer's own reason
    fail(p, {ErrorClass::output, reason, Shortage::none, std::nullopt});
}

bool PlanRouter::silent(const uint8_t *data, size_t bytes) const
{
    const uint8_t zero = layout.bits_per_sample == 8 ? 0x80 : 0; // 8-bit samples are unsigned
    return std::all_of(data, data + bytes, [zero](uint8_t b) { return b == zero; });
}

// Sets direct only when the whole packet lies in one pair and its writer, or the hash when nothing
// is written, gives the room. With a pair ending at 1000 and pos at 900, a packet of 100 frames
// can go straight in, but one of 300 goes to staging and advance splits it at 1000.
uint8_t *PlanRouter::claim(size_t bytes)
{
    direct = nullptr;
    room_is_md5 = false;
    if (failure_)
        return nullptr;
    const auto frames = static_cast<int64_t>(bytes / frame_bytes);
    Pair *p = pair_at(pos);
    // Straight into the pair's own room when the packet ends inside it.
    if (p && (!p->span.end || pos + frames <= *p->span.end)) {
        if (!open(*p))
            return nullptr;
        if (p->writer) {
            if (!(room = p->writer->claim(bytes))) {
                writer_failed(*p);
                return nullptr;
            }
            direct = p;
            return room;
        }
        if (md5 && !writes(*p) && (room = md5->claim(bytes))) {
            room_is_md5 = true;
            direct = p;
            return room;
        }
    }
    staging.resize(std::max(staging.size(), bytes));
    return room = staging.data();
}

void PlanRouter::advance(size_t bytes)
{
    // The hash is offered the whole packet, samples outside the pairs included, so it is fed
    // before the split below can return early.
    if (md5 && !room_is_md5) {
        if (uint8_t *to = md5->claim(bytes)) {
            std::memcpy(to, room, bytes);
            md5->advance(bytes);
        }
    }
    if (direct) {
        Pair &p = *direct;
        measure(p, room, bytes); // before its room is handed on, to be changed in place
        if (p.writer)
            p.writer->advance(bytes);
        else
            md5->advance(bytes);
        // Last, because it may finish the pair and its writer.
        received(p, room, bytes);
        return;
    }
    for (size_t done = 0; done < bytes && !failure_;) {
        Pair *p = pair_at(pos);
        if (!p)
            return; // between pairs, or past the last: not wanted
        if (!open(*p))
            return;
        const size_t left = p->span.end ? static_cast<size_t>(*p->span.end - pos) * frame_bytes : bytes - done;
        const size_t take = std::min(left, bytes - done);
        if (!put(*p, room + done, take))
            return;
        measure(*p, room + done, take);
        received(*p, room + done, take);
        done += take;
    }
}

bool PlanRouter::put(Pair &p, const uint8_t *data, size_t bytes)
{
    if (!p.writer && writes(p)) {
        // Hidden audio, silent so far: its output opens with the first sound, the silence
        // before it written first.
        if (silent(data, bytes) || !open_writer(p))
            return !failure_;
        // received has counted the silent frames held back: 12288 of them at 4 bytes make 49152
        // bytes to write before this piece.
        const size_t before = static_cast<size_t>(p.received) * frame_bytes;
        if (before > 0) {
            uint8_t *to = p.writer->claim(before);
            if (!to) {
                writer_failed(p);
                return false;
            }
            std::memset(to, layout.bits_per_sample == 8 ? 0x80 : 0, before);
            p.writer->advance(before);
        }
    }
    if (!p.writer)
        return true;
    uint8_t *to = p.writer->claim(bytes);
    if (!to) {
        writer_failed(p);
        return false;
    }
    std::memcpy(to, data, bytes);
    p.writer->advance(bytes);
    return true;
}

// The meter and the checksums get their own copies; one that gives no room is passed over without
// failing the pair.
void PlanRouter::measure(Pair &p, const uint8_t *data, size_t bytes)
{
    for (PcmSink *side : {static_cast<PcmSink *>(p.meter.get()), static_cast<PcmSink *>(p.checksums.get())})
        if (side)
            if (uint8_t *to = side->claim(bytes)) {
                std::memcpy(to, data, bytes);
                side->advance(bytes);
            }
}

// Moves pos and the pair's count together. The test for the end can be an exact match because
// claim and advance never let a piece run past it.
void PlanRouter::received(Pair &p, const uint8_t *data, size_t bytes)
{
    if (p.drop_if_silent && p.silent)
        p.silent = silent(data, bytes);
    const auto frames = static_cast<int64_t>(bytes / frame_bytes);
    p.received += frames;
    pos += frames;
    if (p.span.end && pos == *p.span.end)
        finish(p);
}

void PlanRouter::finish(Pair &p)
{
    if (p.state != Pair::State::open)
        return;
    if (p.drop_if_silent && p.silent) {
        p.writer.reset();
        p.state = Pair::State::dropped;
        return;
    }
    std::string reason;
    if (p.writer && !p.writer->finish(reason)) {
        fail(p, {ErrorClass::output, reason, Shortage::none, std::nullopt});
        return;
    }
    take_note(p); // what only the end showed (an MP3 that could not be made gapless)
    p.state = Pair::State::done;
}

// Called after opening and again at the finish, so a note that still stands is not listed twice.
void PlanRouter::take_note(const Pair &p)
{
    if (const std::string note = p.writer ? p.writer->note() : ""; !note.empty() &&
        std::find(notes_.begin(), notes_.end(), std::pair{p.shown, note}) == notes_.end())
        notes_.emplace_back(p.shown, note);
}

// A pair whose stated end was not reached stays open unless any is true; an open-ended one is
// finished here in either case.
void PlanRouter::end_of_stream(bool any)
{
    for (Pair &p : pairs)
        if (p.state == Pair::State::open && (any || !p.span.end))
            finish(p);
}
