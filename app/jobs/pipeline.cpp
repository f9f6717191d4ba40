#include "pipeline.h"

#include <sys/stat.h>

#include <span>

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "album.h"
#include "carried.h"
#include "common/text.h"
#include "common/thread.h"
#include "names.h"
#include "plan.h"
#include "router.h"

namespace {

OutputResult result_of(const OutputTarget &output, std::optional<int> track, const std::string &input, Status status,
                       std::optional<int64_t> samples, std::optional<Failure> error, Md5Verdict md5)
{
    OutputResult r;
    r.output = output;
    r.track = track;
    r.input = input;
    r.status = status;
    r.samples = samples;
    r.error = std::move(error);
    r.md5 = md5;
    return r;
}

constexpr const char *MD5_MISMATCH = "MD5 mismatch: the decoded audio differs from the file's signature";

std::string layout_text(const StreamFormat &f)
{
    return std::to_string(f.sample_rate) + " Hz, " + std::to_string(f.channels) + " channels, " +
           std::to_string(f.bits_per_sample) + " bits";
}

// Opens every input of the job; an album's files must share one layout.
bool open_disc(const Job &job, Disc &disc, PlanFailure &failure)
{
    for (const std::string &name : job.inputs) {
        auto in = std::make_unique<OpenInput>();
        if (!open_input(name, OpenFor::decoding, *in, failure.why)) {
            failure.about = name;
            return false;
        }
        const StreamFormat &f = in->file.format(), &first = disc.files.empty() ? f : disc.files[0]->file.format();
        if (f.sample_rate != first.sample_rate || f.channels != first.channels || f.bits_per_sample != first.bits_per_sample) {
            failure = {1, name, {ErrorClass::format, "it is " + layout_text(f) + ", unlike " + shown(job.inputs[0]) + " (" +
                                    layout_text(first) + "): the files of one album must share one", Shortage::none, std::nullopt}};
            return false;
        }
        disc.files.push_back(std::move(in));
    }
    std::optional<int64_t> at = 0;
    for (size_t i = 0; i < disc.files.size(); i++) {
        disc.offsets.push_back(at);
        if (at && disc.length(i) >= 0)
            *at += disc.length(i);
        else
            at.reset();
    }
    const StreamFormat &f = disc.files[0]->file.format();
    disc.layout = {f.sample_rate, f.channels, f.bits_per_sample, disc.files[0]->metadata.channel_mask};
    return true;
}

// The parts of file i that the plan's pairs still to write cover, in its own samples: runs of
// pairs that follow each other without a gap are one. A file before the last ends at its stated
// length, the last where its stream does.
std::vector<Span> runs_in(std::span<const Pair> pairs, const Disc &disc, size_t i)
{
    std::vector<Span> runs;
    if (!disc.offsets[i] || (i + 1 < disc.files.size() && disc.length(i) < 0))
        return runs; // placed after a file of unknown length: no sheet can put a track there
    const int64_t from = *disc.offsets[i];
    const bool last = i + 1 == disc.files.size();
    const std::optional<int64_t> to = last ? std::nullopt : std::optional<int64_t>(from + disc.length(i));
    for (const Pair &p : pairs) {
        if (p.state == Pair::State::skipped)
            continue;
        const int64_t a = std::max(p.span.first, from);
        std::optional<int64_t> b = p.span.end;
        if (to && (!b || *b > *to))
            b = to;
        if (b && *b <= a)
            continue;
        if (to && a >= *to)
            continue;
        if (!runs.empty() && runs.back().end && *runs.back().end == a - from) {
            runs.back().end = b ? std::optional<int64_t>(*b - from) : std::nullopt;
            continue;
        }
        runs.push_back({a - from, b ? std::optional<int64_t>(*b - from) : std::nullopt});
    }
    return runs;
}

// The pairs still to write cover all of file i: its MD5 signature can be checked.
bool covers_file(const Plan &plan, const Disc &disc, size_t i)
{
    const std::vector<Span> runs = runs_in(plan.pairs, disc, i);
    if (runs.size() != 1 || runs[0].first != 0)
        return false;
    return !runs[0].end || (disc.length(i) >= 0 && *runs[0].end >= disc.length(i));
}

// Where decoding stopped, as a time and a sample of the stream.
std::string stopped_at(int64_t sample, int64_t total, int rate)
{
    char text[200];
    if (total >= 0)
        std::snprintf(text, sizeof text, "decoding stopped at %s (sample %" PRId64 " of %" PRId64 ")",
                      seconds_text(static_cast<double>(sample) / rate).c_str(), sample, total);
    else
        std::snprintf(text, sizeof text, "decoding stopped at %s (sample %" PRId64 ")",
                      seconds_text(static_cast<double>(sample) / rate).c_str(), sample);
    return text;
}

std::string ends_early(int64_t at, int64_t total)
{
    char text[160];
    std::snprintf(text, sizeof text, "the stream ends at sample %" PRId64 " of the %" PRId64 " its header states", at,
                  total);
    return text;
}

// How decoding a file stopped short of what the plan needs.
struct Stop {
    Failure why;
    std::string about;
    size_t file = 0;
    int64_t sample = 0; // of that file
    bool decode_failed = false;
};

// A job is run again only when running it read and wrote nothing for good: its inputs are
// files (not streams read once) and its outputs files (not streams that have taken bytes).
bool repeatable(const Job &job, const Plan *plan)
{
    struct stat st;
    for (const std::string &in : job.inputs)
        if (is_standard_input(in) || (stat(in.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
            return false;
    auto file_or_nothing = [&](const OutputTarget &t) {
        return t.kind == OutputTarget::Kind::nothing ||
               (t.kind == OutputTarget::Kind::file && (stat(t.path.c_str(), &st) != 0 || S_ISREG(st.st_mode)));
    };
    if (!file_or_nothing(job.output))
        return false;
    if (plan)
        for (const Pair &p : plan->pairs)
            if (!file_or_nothing(p.output) || p.published)
                return false;
    return true;
}

class JobRun {
public:
    JobRun(const Job &job, const ConvertSettings &s, int workers, const PlanGains *gains)
        : job(job), s(s), workers(workers), gains(gains)
    {
    }

    Outcome run()
    {
        o.album = job.album != nullptr;
        PlanFailure pf;
        if (s.measure_only)
            for (const std::string &in : job.inputs) {
                struct stat st;
                if (is_standard_input(in) || (stat(in.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
                    pf = {1, in, {ErrorClass::open, "--replaygain reads each input twice (measured, then converted): a stream cannot be; copy it to a file first", Shortage::none, std::nullopt}};
                    return failed_before(pf);
                }
            }
        if (!open_disc(job, disc, pf) || !make_plan(pf))
            return failed_before(pf);
        o.sample_rate = disc.layout.sample_rate;
        o.said = plan.said;
        skip_complete();
        if (std::all_of(plan.pairs.begin(), plan.pairs.end(), [](const Pair &p) { return p.state == Pair::State::skipped; }))
            return finish_outcome();
        set_gains();
        for (Pair &p : plan.pairs) {
            if (p.state == Pair::State::skipped)
                continue;
            if (s.loudness || s.measure_only)
                p.meter = std::make_unique<LoudnessMeter>(disc.layout);
            if (s.checksums)
                p.checksums = std::make_unique<ChecksumSink>(disc.layout, p.place);
        }
        if (s.checksums && disc.layout.bits_per_sample == 16 &&
            (disc.layout.sample_rate != 44100 || disc.layout.channels != 2))
            o.said.emplace_back(job.input(), "not CD audio (44.1 kHz 16-bit stereo): no AccurateRip checksums");
        // What cannot be written fails the job before anything is made; then a split's folders
        // (and those of the name a file without a sheet gets) are made.
        for (const bool making : {false, true})
            if (!s.measure_only)
            for (Pair &p : plan.pairs) {
                if (p.state == Pair::State::skipped || p.output.kind != OutputTarget::Kind::file || (making && !job.album))
                    continue;
                std::string refusal;
                if (making)
                    make_folders(folder_of(p.output.path), refusal);
                else if (!p.drop_if_silent) // hidden audio is looked at when it turns out to hold a sound
                    refusal = output_refusal(p.output, s.force || job.skip_complete);
                if (!refusal.empty()) { // nothing is written
                    pf = {1, job.inputs[p.file], {ErrorClass::output, refusal, Shortage::none, std::nullopt}};
                    return failed_before(pf);
                }
            }
        decode();
        commit();
        return finish_outcome();
    }

private:
    bool make_plan(PlanFailure &pf)
    {
        if (!job.album)
            return whole_plan(job, disc, s, job.output, plan, pf);
        return album_plan(job, *job.album, disc, s, plan, pf);
    }

    // One file decoded whole, by one output or its tracks: what follows its stream is told.
    bool whole_file_job() const
    {
        return disc.files.size() == 1 && !plan.pairs.empty() && plan.pairs.back().span.end == std::nullopt &&
               covers_file(plan, disc, 0);
    }

    // The gains measured for each pair go into the comments its encoder carries; a PCM
    // container has no place for them.
    void set_gains()
    {
        if (!gains)
            return;
        for (size_t i = 0; i < plan.pairs.size() && i < gains->size(); i++) {
            Pair &p = plan.pairs[i];
            if (!(*gains)[i] || p.state == Pair::State::skipped)
                continue;
            const std::string format = format_of(s.format, p.output);
            if (!(*gains)[i]->track.integrated_lufs)
                o.said.emplace_back(p.shown, "silent or under 0.4 s: no ReplayGain to write (no block passes the gate)");
            if (format_encodes(s.format, p.output))
                set_gain_fields(p.carried, *(*gains)[i], format == "opus");
            else if (p.output.kind != OutputTarget::Kind::nothing) {
                o.said_once.push_back(upper_ascii(format) + " carries no ReplayGain: each output's gains are said here and in the report");
                o.said.emplace_back(p.shown, gain_text(*(*gains)[i]));
            }
        }
    }

    void skip_complete()
    {
        if (!job.skip_complete || job.rewrite)
            return;
        for (Pair &p : plan.pairs) {
            const std::optional<int64_t> &n = p.expected;
            if (n && p.output.kind == OutputTarget::Kind::file &&
                output_complete(p.output.path, container_for(s.format, p.output), disc.layout, s.tags ? p.tags : Tags{},
                                static_cast<uint64_t>(*n * disc.layout.frame_bytes())))
                p.state = Pair::State::skipped;
        }
    }

    // What the router of a decode ended with.
    struct Routed {
        bool failed = false, reader_gone = false;
        Failure failure;
        const Pair *failed_pair = nullptr;
        int64_t position = 0; // the disc's sample that came next
    };

    Routed routed(const PlanRouter &r)
    {
        // What the outputs had to say, each once however many tracks said it (tracks decoded
        // side by side end on their own threads).
        std::lock_guard<std::mutex> guard(from_workers);
        for (const auto &note : r.notes())
            if (std::find_if(o.said.begin(), o.said.end(), [&](const auto &s) { return s.second == note.second; }) == o.said.end())
                o.said.push_back(note);
        return {r.failed(), r.reader_gone(), r.failed() ? r.failure() : Failure{}, r.failed_pair(), r.position()};
    }

    // Decodes the runs of file i (through in, at most workers at once) into router, md5 taking
    // all of it; a stop when the stream fails or ends short of what the runs need.
    // The ranges decoding through damage lost in file i, each once; true when its end is missing.
    bool record_damage(size_t i, const std::vector<DamageRange> &ranges)
    {
        std::lock_guard<std::mutex> guard(from_workers);
        bool missing = false;
        for (const DamageRange &d : ranges) {
            missing = missing || d.cause == DamageRange::Cause::missing_end;
            std::vector<DamageRange> &file = damage[i];
            if (std::none_of(file.begin(), file.end(), [&](const DamageRange &x) { return x.first == d.first; }))
                file.push_back(d);
        }
        return missing;
    }

    std::optional<Stop> decode_runs(InputFile &in, const std::string &path, int64_t bytes, size_t i, const std::vector<Span> &runs,
                                    PlanRouter &router, StreamMd5 *md5, int at_once)
    {
        const int64_t offset = *disc.offsets[i];
        for (const Span &run : runs) {
            router.begin_run(offset + run.first, md5);
            const std::vector<Segment> segments = plan_segments(in, run, at_once, bytes);
            const DecodeResult r = decode_plan(in, path, segments, at_once, router, s.through_errors);
            if (router.failed())
                return std::nullopt;
            const bool missing_end = record_damage(i, r.damage);
            const int64_t reached = router.position() - offset;
            const int64_t stated = disc.length(i);
            // The least the stream must give: a track's end; a clip's or the whole stream's
            // only when the file states its length (else an end past it is the end).
            const int64_t least = run.end && (job.album || stated >= 0) ? *run.end : run.end ? -1 : stated;
            if (r.decode_failed || r.sink_failed || (least >= 0 && reached < least && !missing_end)) {
                Stop stop;
                stop.why = {r.decode_failed ? ErrorClass::decode : ErrorClass::short_stream, r.reason,
                            r.short_of_memory ? Shortage::memory : Shortage::none, reached};
                stop.about = job.inputs[i];
                stop.file = i;
                stop.sample = reached;
                stop.decode_failed = r.decode_failed;
                return stop;
            }
        }
        return std::nullopt;
    }

    // The MD5 of file i will be checked: its verdict waits for the decode, or it has none.
    std::unique_ptr<StreamMd5> md5_of(size_t i)
    {
        if (!s.verify || !covers_file(plan, disc, i))
            return nullptr;
        verdicts[i] = disc.files[i]->metadata.md5 ? Md5Verdict::unchecked : Md5Verdict::absent;
        return disc.files[i]->metadata.md5 ? std::make_unique<StreamMd5>(disc.layout.bits_per_sample) : nullptr;
    }

    void md5_judged(size_t i, StreamMd5 &md5)
    {
        const std::optional<Md5> digest = md5.digest(); // unset: hashing failed, nothing to say
        verdicts[i] = !digest ? Md5Verdict::unchecked : *digest == *disc.files[i]->metadata.md5 ? Md5Verdict::ok : Md5Verdict::mismatch;
    }

    // The tracks of an album are encoded side by side, each by a worker of its own that decodes
    // its span; else the disc is decoded in order into every pair.
    bool side_by_side() const
    {
        // Through damage, in order: what is lost is found once, as on one worker.
        if (!plan.tracks || workers < 2 || plan.pairs.size() < 2 || s.measure_only || s.through_errors)
            return false;
        return std::any_of(plan.pairs.begin(), plan.pairs.end(), [&](const Pair &p) {
            return p.output.kind != OutputTarget::Kind::nothing && container_encodes(container_for(s.format, p.output));
        });
    }

    void decode()
    {
        // Where a second stream would begin, searched while the file decodes.
        std::atomic<int64_t> second_stream{-1};
        Thread search;
        if (whole_file_job()) {
            try {
                const std::string path = disc.files[0]->source.path();
                search = Thread([&second_stream, path] { second_stream = second_stream_offset(path); });
            } catch (const std::exception &) {
                // no thread for it: searched after decoding
            }
        }
        verdicts.assign(disc.files.size(), Md5Verdict::unchecked);
        damage.assign(disc.files.size(), {});
        const Routed r = side_by_side() ? decode_tracks() : decode_in_order();
        search.join();
        // Samples made up for damage cannot match the signature.
        for (size_t i = 0; i < damage.size(); i++)
            if (!damage[i].empty())
                verdicts[i] = Md5Verdict::unchecked;
        for (size_t i = 0; i < verdicts.size(); i++)
            if (verdicts[i] == Md5Verdict::mismatch && mismatched.empty())
                mismatched = job.inputs[i];
        o.md5 = combined(verdicts, 0, verdicts.size());
        judge(r);
        say_damage();
        if (whole_file_job() && o.code == 0 && plan.pairs.back().state == Pair::State::done)
            o.trailing_bytes =
                bytes_after_stream(disc.files[0]->source.path(), *disc.offsets[0] + r.position, second_stream).value_or(0);
    }

    Routed decode_in_order()
    {
        PlanRouter router(plan.pairs, disc.layout, s, job.skip_complete, plan.pairs.size() == 1);
        // A single output is opened first, as the file will be: what cannot be written fails
        // before anything is decoded.
        if (!plan.tracks)
            router.open_now(0);
        for (size_t i = 0; i < disc.files.size() && !stop && !router.failed(); i++) {
            const std::vector<Span> runs = runs_in(plan.pairs, disc, i);
            if (runs.empty())
                continue;
            OpenInput &in = *disc.files[i];
            std::unique_ptr<StreamMd5> md5 = md5_of(i);
            stop = decode_runs(in.file, in.source.path(), in.source.bytes(), i, runs, router, md5.get(), workers);
            if (md5 && !stop && !router.failed())
                md5_judged(i, *md5);
        }
        // A track cut short by a missing end is kept, as far as it goes.
        if (!stop && !router.failed())
            router.end_of_stream(!plan.tracks || any_damage());
        return routed(router);
    }

    bool any_damage() const
    {
        return std::any_of(damage.begin(), damage.end(), [](const auto &d) { return !d.empty(); });
    }

    // Each pair on a worker of its own, through its own instance of each file it spans; the
    // MD5 of the files the tracks cover on one more, in order. What one track's decode stops on
    // stops the album there, as in order: the tracks before it are kept, those after it go.
    Routed decode_tracks()
    {
        struct PairRun {
            std::optional<Stop> stop;
            Routed routed;
            bool done = false;
        };
        std::vector<PairRun> runs(plan.pairs.size());
        std::atomic<size_t> next{0};
        std::atomic<bool> out_of_memory{false};
        auto track_worker = [&] {
            try {
                for (size_t k; (k = next++) < plan.pairs.size();) {
                    Pair &p = plan.pairs[k];
                    if (p.state == Pair::State::skipped)
                        continue;
                    PlanRouter router(std::span<Pair>(&p, 1), disc.layout, s, job.skip_complete, false);
                    for (size_t i = p.file; i < disc.files.size() && !runs[k].stop && !router.failed(); i++) {
                        const std::vector<Span> spans = runs_in(std::span<const Pair>(&p, 1), disc, i);
                        if (spans.empty())
                            continue;
                        InputFile in;
                        Failure why;
                        if (!in.open(disc.files[i]->source.path(), why) || !in.open_codec(why)) {
                            Stop stop; // a file that opened once and not again: its system's reason
                            stop.why = why;
                            stop.about = job.inputs[i];
                            stop.file = i;
                            runs[k].stop = stop;
                            break;
                        }
                        runs[k].stop = decode_runs(in, disc.files[i]->source.path(), disc.files[i]->source.bytes(), i, spans,
                                                   router, nullptr, 1);
                    }
                    if (!runs[k].stop && !router.failed())
                        router.end_of_stream(false);
                    runs[k].routed = routed(router);
                    runs[k].done = true;
                }
            } catch (const std::bad_alloc &) {
                out_of_memory = true;
            }
        };
        // The files' MD5, each decoded whole in order: the tracks are decoded apart.
        std::vector<std::unique_ptr<StreamMd5>> md5s(disc.files.size());
        for (size_t i = 0; i < disc.files.size(); i++)
            md5s[i] = md5_of(i);
        auto md5_worker = [&] {
            try {
                for (size_t i = 0; i < disc.files.size(); i++) {
                    if (!md5s[i])
                        continue;
                    InputFile in;
                    Failure why;
                    if (!in.open(disc.files[i]->source.path(), why) || !in.open_codec(why))
                        continue; // unchecked
                    const Span whole{0, i + 1 < disc.files.size() ? std::optional<int64_t>(disc.length(i)) : std::nullopt};
                    const DecodeResult r = decode_plan(in, disc.files[i]->source.path(), {{whole.first, whole.end, 0}}, 1, *md5s[i]);
                    const int64_t least = disc.length(i);
                    if (!r.decode_failed && !r.sink_failed && (least < 0 || r.bytes >= least * disc.layout.frame_bytes()))
                        md5_judged(i, *md5s[i]);
                }
            } catch (const std::bad_alloc &) {
                out_of_memory = true;
            }
        };
        {
            std::vector<Thread> threads;
            const size_t track_workers = std::min<size_t>(static_cast<size_t>(workers), plan.pairs.size());
            try {
                threads.emplace_back(md5_worker);
                for (size_t t = 1; t < track_workers; t++)
                    threads.emplace_back(track_worker);
            } catch (const std::exception &) {
                // fewer workers: this thread takes what is left
            }
            if (threads.empty())
                md5_worker();
            track_worker();
        } // joined
        if (out_of_memory)
            throw std::bad_alloc(); // the job fails for want of memory, and may run again
        // The first pair, in the album's order, whose decode or output failed decides, as in order.
        size_t first = plan.pairs.size();
        for (size_t k = 0; k < plan.pairs.size() && first == plan.pairs.size(); k++)
            if (runs[k].stop || runs[k].routed.failed)
                first = k;
        Routed r;
        r.position = first < plan.pairs.size() ? runs[first].routed.position
                     : runs.back().done        ? runs.back().routed.position
                                               : 0;
        for (size_t k = first + 1; k < plan.pairs.size(); k++) {
            Pair &p = plan.pairs[k];
            if (p.state == Pair::State::done || p.state == Pair::State::failed) { // lost, as in order
                p.writer.reset();
                p.state = Pair::State::waiting;
                p.received = 0;
            }
            r.reader_gone = r.reader_gone || runs[k].routed.reader_gone;
        }
        if (first < plan.pairs.size()) {
            stop = runs[first].stop;
            const Routed &f = runs[first].routed;
            r.failed = f.failed;
            r.reader_gone = r.reader_gone || f.reader_gone;
            r.failure = f.failure;
            r.failed_pair = f.failed_pair;
        }
        return r;
    }
    // The verdict of files [first, end): the worst of theirs.
    static Md5Verdict combined(const std::vector<Md5Verdict> &v, size_t first, size_t end)
    {
        auto any = [&](Md5Verdict x) { return std::find(v.begin() + static_cast<long>(first), v.begin() + static_cast<long>(end), x) !=
                                              v.begin() + static_cast<long>(end); };
        return any(Md5Verdict::mismatch)    ? Md5Verdict::mismatch
               : any(Md5Verdict::unchecked) ? Md5Verdict::unchecked
               : any(Md5Verdict::absent)    ? Md5Verdict::absent
                                            : Md5Verdict::ok;
    }

    // An output's verdict: that of the files its span lies in.
    Md5Verdict verdict_of(const Pair &p) const
    {
        if (verdicts.empty())
            return Md5Verdict::unchecked;
        const size_t last = p.span.end ? disc.file_at(*p.span.end - 1) : disc.files.size() - 1;
        return combined(verdicts, p.file, std::max(last, p.file) + 1);
    }

    // What decoding gave, pair by pair.
    void judge(const Routed &router)
    {
        if (router.reader_gone) {
            o.code = EXIT_READER_GONE;
            fail_rest({ErrorClass::output, router.failure.message, Shortage::none, std::nullopt});
            return;
        }
        if (router.failed) {
            fail_job(job.inputs[router.failed_pair->file], router.failure); // the message names the output
            fail_rest(router.failure);
            return;
        }
        if (stop) {
            fail_job(stop->about, stop_failure());
            fail_rest(*o.failure);
            return;
        }
        // A stream of unknown length may end before the start asked for, or before a track.
        if (!plan.tracks && plan.pairs[0].received == 0 && plan.pairs[0].span.first > 0) {
            const Failure why{ErrorClass::short_stream, "start is at or past the end of the stream", Shortage::none, std::nullopt};
            fail_job(job.input(), why);
            fail_pair(plan.pairs[0], why);
            return;
        }
        for (Pair &p : plan.pairs) {
            if (p.state != Pair::State::waiting && p.state != Pair::State::open)
                continue;
            const int64_t at = router.position - disc.offsets.back().value_or(0);
            const Failure why{ErrorClass::short_stream, where_tracks_stopped(false, at, &p), Shortage::none, at};
            fail_job(job.inputs.back(), why);
            fail_rest(why);
            return;
        }
        if (o.md5 == Md5Verdict::mismatch) {
            const Failure why{ErrorClass::md5, std::string(MD5_MISMATCH) + (plan.tracks ? ": no track is kept" : ""),
                              Shortage::none, std::nullopt};
            fail_job(mismatched, why);
            for (Pair &p : plan.pairs)
                if (p.state == Pair::State::done)
                    fail_pair(p, why);
            return;
        }
        // The end asked for lay past the end of a stream of unknown length.
        if (!plan.tracks && (s.end || s.duration) && plan.pairs[0].span.end && disc.length(0) < 0 &&
            router.position < *plan.pairs[0].span.end)
            o.said.emplace_back(job.input(), past_the_end_note(*plan.pairs[0].span.end, router.position, o.sample_rate));
    }

    // The track of a split that holds disc sample at.
    std::optional<int> track_at(int64_t at) const
    {
        if (!plan.tracks)
            return std::nullopt;
        for (const Pair &p : plan.pairs)
            if (p.span.first <= at && (!p.span.end || at < *p.span.end))
                return p.track;
        return std::nullopt;
    }

    // "damaged: samples 217088-221183 (4096), 4.92263-5.01549 s [track 03, CD sectors 369-376]",
    // once a range; a file decoded through damage fails, its outputs kept.
    void say_damage()
    {
        for (size_t i = 0; i < damage.size(); i++)
            for (const DamageRange &d : damage[i]) {
                const int rate = disc.layout.sample_rate;
                char text[200];
                std::snprintf(text, sizeof text, "damaged: samples %" PRId64 "-%" PRId64 " (%" PRId64 "), %.5f-%.5f s%s", d.first,
                              d.last, d.last - d.first + 1, static_cast<double>(d.first) / rate, static_cast<double>(d.last) / rate,
                              d.cause == DamageRange::Cause::missing_end ? ", the end of the stream missing" : "");
                std::vector<std::string> where;
                const int64_t at = disc.offsets[i].value_or(0);
                const std::optional<int> t = track_at(at + d.first), last = track_at(at + d.last);
                if (t && last && *last != *t) // a range across tracks: each record has its part
                    where.push_back("tracks " + two_digits(*t) + "-" + two_digits(*last));
                else if (t)
                    where.push_back("track " + two_digits(*t));
                if (rate == 44100) // a CD's: 588 samples a sector
                    where.push_back("CD sectors " + std::to_string(d.first / 588) + "-" + std::to_string(d.last / 588));
                std::string bracket;
                for (const std::string &w : where)
                    bracket += (bracket.empty() ? " [" : ", ") + w;
                o.said.emplace_back(job.inputs[i], text + bracket + (bracket.empty() ? "" : "]"));
                o.code = std::max(o.code, 1);
            }
    }

    // What of the damage lies in p's span, in its inputs' samples.
    std::vector<Damage> damage_in(const Pair &p) const
    {
        std::vector<Damage> in;
        for (size_t i = 0; i < damage.size(); i++)
            for (const DamageRange &d : damage[i]) {
                const int64_t at = disc.offsets[i].value_or(0);
                if (at + d.last < p.span.first || (p.span.end && at + d.first >= *p.span.end))
                    continue;
                // Its part in the span: a range across tracks is in each of their records.
                const int64_t first = std::max(d.first, p.span.first - at);
                const int64_t last = p.span.end ? std::min(d.last, *p.span.end - 1 - at) : d.last;
                in.push_back({first, last, d.cause == DamageRange::Cause::missing_end, track_at(at + first)});
            }
        return in;
    }

    // The failure of the stop, worded for the job.
    Failure stop_failure() const
    {
        Failure why = stop->why;
        const int64_t total = disc.length(stop->file);
        const int rate = disc.layout.sample_rate;
        const std::string memory = why.shortage == Shortage::memory ? "out of memory: " : "";
        if (!plan.tracks) {
            if (why.message.empty())
                why.message = stop->decode_failed ? stopped_at(stop->sample, total, rate) : ends_early(stop->sample, total);
            else if (stop->decode_failed && why.shortage == Shortage::none)
                why.message = stopped_at(stop->sample, total, rate) + ": " + why.message;
            why.message = memory + why.message;
            return why;
        }
        const Pair *in = nullptr;
        const int64_t disc_sample = *disc.offsets[stop->file] + stop->sample;
        for (const Pair &p : plan.pairs)
            if (p.span.first <= disc_sample && (!p.span.end || disc_sample < *p.span.end) && p.state != Pair::State::skipped)
                in = &p;
        const bool said_why = stop->decode_failed && why.shortage == Shortage::none && !why.message.empty();
        why.message = memory + where_tracks_stopped(stop->decode_failed, stop->sample, in, said_why ? why.message : "");
        return why;
    }

    // "decoding stopped at 4.2 s (sample N) in track 03: tracks 03, 04 are not written", or
    // "the stream ends at" when it ended cleanly; sample is of the file, in the track it was in;
    // with why, "... in track 03 (why): ...".
    std::string where_tracks_stopped(bool decode_failed, int64_t sample, const Pair *in, const std::string &why = "") const
    {
        return std::string(decode_failed ? "decoding stopped at " : "the stream ends at ") +
               seconds_text(static_cast<double>(sample) / disc.layout.sample_rate) + " (sample " + std::to_string(sample) +
               ")" + (in ? " in track " + two_digits(in->track.value_or(0)) : "") + (why.empty() ? "" : " (" + why + ")") +
               ": " + lost();
    }

    // "tracks 03, 04 are" / "track 03 is": those decoding did not finish.
    std::string lost_tracks() const
    {
        std::string list;
        int n = 0;
        for (const Pair &p : plan.pairs)
            if (p.state == Pair::State::waiting || p.state == Pair::State::open || p.state == Pair::State::failed) {
                list += (list.empty() ? "" : ", ") + two_digits(p.track.value_or(0));
                n++;
            }
        return n == 1 ? "track " + list + " is" : "tracks " + (n ? list : std::string("none")) + " are";
    }

    // "not written", or "not checked" of tracks decoded to be checked.
    std::string lost() const
    {
        const bool written = std::any_of(plan.pairs.begin(), plan.pairs.end(),
                                         [](const Pair &p) { return p.output.kind != OutputTarget::Kind::nothing; });
        return lost_tracks() + (written ? " not written" : " not checked");
    }

    void fail_job(const std::string &about, const Failure &why)
    {
        if (o.failure)
            return;
        o.code = std::max(o.code, 1);
        o.failure = why;
        o.about = about;
    }

    void fail_pair(Pair &p, const Failure &why)
    {
        p.writer.reset();
        p.state = Pair::State::failed;
        if (!p.error)
            p.error = why;
    }

    // Every pair not done fails with why.
    void fail_rest(const Failure &why)
    {
        for (Pair &p : plan.pairs)
            if (p.state == Pair::State::waiting || p.state == Pair::State::open || p.state == Pair::State::failed)
                fail_pair(p, p.state == Pair::State::failed && p.error ? *p.error : why);
    }

    void commit()
    {
        if (o.code == EXIT_READER_GONE)
            return;
        for (Pair &p : plan.pairs) {
            if (p.state != Pair::State::done || !p.writer)
                continue;
            std::string reason;
            p.published = true; // whatever it did, it may have put a file in place
            if (!p.writer->publish(reason)) {
                const Failure why{ErrorClass::output, reason, Shortage::none, std::nullopt};
                fail_job(job.inputs[p.file], why); // the message names the output
                fail_pair(p, why);
            }
            p.writer.reset();
        }
    }

    // The job failed before decoding: each output planned fails with why; without a plan, one
    // record stands for the job.
    Outcome failed_before(const PlanFailure &pf)
    {
        const bool input = std::find(job.inputs.begin(), job.inputs.end(), pf.about) != job.inputs.end();
        if (plan.pairs.empty()) {
            Outcome out = not_run(job, pf.why, input ? pf.about : job.input());
            out.about = pf.about;
            out.code = pf.code;
            out.said = plan.said;
            out.repeatable = pf.why.shortage != Shortage::none && repeatable(job, &plan);
            return out;
        }
        o.code = pf.code;
        o.failure = pf.why;
        o.about = pf.about;
        o.said = plan.said;
        for (Pair &p : plan.pairs)
            if (p.state != Pair::State::skipped)
                fail_pair(p, pf.why);
        return finish_outcome();
    }

    Outcome finish_outcome()
    {
        // The whole audio's CRC32: its pieces' end to end, when every piece went through.
        std::optional<uint32_t> image;
        bool whole = s.checksums;
        for (Pair &p : plan.pairs) {
            p.checksum_result = p.checksums ? p.checksums->result() : std::nullopt;
            p.checksums.reset();
            if (!p.checksum_result || (p.state != Pair::State::done && p.state != Pair::State::dropped))
                whole = false;
            else
                image = image ? crc32_joined(*image, *p.checksum_result->crc32, p.checksum_result->bytes) : *p.checksum_result->crc32;
        }
        if (whole)
            o.image_crc32 = image;
        for (size_t i = 0; i < plan.pairs.size(); i++) {
            Pair &p = plan.pairs[i];
            std::shared_ptr<const LoudnessBlocks> blocks = p.meter ? p.meter->result() : nullptr;
            p.meter.reset();
            if (p.state != Pair::State::done)
                blocks.reset();
            o.measured.push_back(blocks);
            if (p.state == Pair::State::dropped)
                continue;
            OutputResult r;
            r.output = p.output;
            r.track = p.track;
            r.input = job.inputs[p.file];
            r.status = p.state == Pair::State::skipped ? Status::skipped : p.state == Pair::State::done ? Status::ok : Status::failed;
            if (p.state != Pair::State::skipped)
                r.samples = p.received;
            if (r.status == Status::failed)
                r.error = p.error ? *p.error : o.failure;
            r.md5 = p.state == Pair::State::skipped ? Md5Verdict::unchecked : verdict_of(p);
            if (blocks)
                r.loudness = loudness_of({blocks.get()});
            if ((p.state == Pair::State::done) && p.checksum_result && p.track.value_or(1) != 0) // hidden audio is no track
                r.checksums = p.checksum_result;
            if (p.state == Pair::State::done && !damage.empty()) {
                r.damage = damage_in(p);
                if (!r.damage.empty())
                    r.status = Status::damaged;
            }
            if (gains && i < gains->size() && (*gains)[i] && r.status == Status::ok) {
                r.loudness = (*gains)[i]->track;
                r.album = (*gains)[i]->album;
            }
            o.results.push_back(std::move(r));
        }
        if (o.results.empty()) // a silent hidden track alone: nothing to say of it but that it went
            o.results.push_back(result_of(job.output, 0, job.input(), Status::ok, 0, std::nullopt, o.md5));
        o.repeatable = o.code == 1 && o.failure && o.failure->shortage != Shortage::none && repeatable(job, &plan);
        return o;
    }

    const Job &job;
    const ConvertSettings &s;
    const int workers;
    const PlanGains *gains;
    Disc disc;
    Plan plan;
    Outcome o;
    std::optional<Stop> stop;
    std::vector<Md5Verdict> verdicts; // by input, once decoded
    std::mutex from_workers; // guards what the workers of side-by-side tracks add: o.said, damage
    std::vector<std::vector<DamageRange>> damage; // by input: what decoding through lost
    std::string mismatched; // the first input whose audio differs from its signature
};

} // namespace

Outcome not_run(const Job &job, const Failure &why, const std::string &input)
{
    Outcome o;
    o.code = 1;
    o.album = job.album != nullptr;
    o.failure = why;
    o.about = !input.empty() ? input : job.inputs.empty() ? "" : job.input();
    // A split's output is its tracks, not known before it runs.
    o.results.push_back(result_of(o.album ? OutputTarget::none() : job.output, std::nullopt, o.about, Status::failed, std::nullopt, why,
                                  Md5Verdict::unchecked));
    return o;
}

Outcome run_job(const Job &job, const ConvertSettings &s, int workers, const PlanGains *gains)
{
    try {
        return JobRun(job, s, workers, gains).run();
    } catch (const std::bad_alloc &) {
        // What the job made is gone with it.
        Outcome o = not_run(job, {ErrorClass::open, "out of memory", Shortage::memory, std::nullopt});
        o.repeatable = repeatable(job, nullptr);
        return o;
    }
}
