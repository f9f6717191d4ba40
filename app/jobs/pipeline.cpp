#include <sys/stat.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "common/text.h"
#include "common/thread.h"
#include "decode/decode.h"
#include "input/input.h"
#include "pipeline.h"

namespace {

std::string past_the_end(double asked, double length)
{
    return "the end asked for (" + seconds_text(asked) + ") is past the end of the stream (" + seconds_text(length) +
           "): the output ends there";
}

Outcome failed(std::string reason, const char *error_class = "output")
{
    Outcome o;
    o.code = 1;
    o.reason = std::move(reason);
    o.error_class = error_class;
    return o;
}

// A failure to open an input: the system's (open), or the file's (format).
Outcome open_failed(std::string reason)
{
    const bool system = reason.find("not a recognised format") == std::string::npos &&
                        reason.find("not a valid FLAC stream") == std::string::npos &&
                        reason.find("no stream") == std::string::npos && reason.find("codec") == std::string::npos;
    return failed(std::move(reason), reason.starts_with("unsupported bit depth") ? "depth" : system ? "open" : "format");
}

// Works out the span the settings ask for; false with a reason when it cannot be had. An end
// past the end of the stream is the end, and note says so.
bool plan_span(const InputFile &in, const ConvertSettings &s, Span &span, std::string &note, std::string &reason)
{
    const StreamFormat &f = in.format();
    const bool known = f.total_samples >= 0;
    const double length = known ? static_cast<double>(f.total_samples) / f.sample_rate : 0;
    if (s.start) {
        span.first = in.sample_at_seconds(*s.start); // without a stated total: decoded and passed over
        if (known && span.first >= f.total_samples) {
            reason = "start " + seconds_text(*s.start) + " is at or past the end (" + seconds_text(length) + ")";
            return false;
        }
    }
    std::optional<double> asked = s.end;
    if (s.end) {
        span.end = in.sample_at_seconds(*s.end);
        if (*span.end <= span.first) {
            reason = *s.end > s.start.value_or(0) ? "the start " + seconds_text(s.start.value_or(0)) + " and the end " +
                                                         seconds_text(*s.end) + " land on the same sample: no sample between"
                                                   : "end " + seconds_text(*s.end) + " is not after the start (" +
                                                         seconds_text(s.start.value_or(0)) + ")";
            return false;
        }
    } else if (s.duration) {
        span.end = span.first + in.sample_at_seconds(*s.duration);
        asked = s.start.value_or(0) + *s.duration;
        if (*span.end <= span.first) {
            reason = "duration " + seconds_text(*s.duration) + " holds no sample";
            return false;
        }
    }
    if (span.end && known && *span.end >= f.total_samples) {
        if (*span.end > f.total_samples)
            note = past_the_end(*asked, length);
        span.end.reset(); // to the end of the stream, as a whole decode, whatever its frames hold
    }
    return true;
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

} // namespace

bool open_input(const std::string &name, OpenInput &in, std::string &reason)
{
    if (!in.source.prepare(name, reason) || !in.file.open(in.source.path(), reason))
        return false;
    const StreamFormat &f = in.file.format();
    if (f.bits_per_sample != 8 && f.bits_per_sample != 16) {
        reason = "unsupported bit depth (" + std::to_string(f.bits_per_sample) + "-bit; 8 and 16 are decoded)";
        return false;
    }
    if (!in.file.open_codec(reason))
        return false;
    // Unreadable blocks leave no signature to check and flac's default speaker mask; but a file
    // whose metadata could not be read at all cannot be judged.
    return read_metadata(in.source.path(), in.metadata, reason) != MetadataRead::failed;
}

namespace {

// What decoding gave, as the job's outcome.
Outcome judge(const DecodeResult &r, const Span &span, int64_t total, int rate, int64_t frame_bytes, bool asked_end)
{
    const int64_t written = r.bytes / frame_bytes;
    Outcome o;
    if (r.sink_failed)
        return o;
    const int64_t expected = span.end ? *span.end - span.first : total >= 0 ? total - span.first : -1;
    if (r.decode_failed || (total >= 0 && written < expected)) {
        o = r.decode_failed ? failed(r.reason.empty() ? stopped_at(span.first + written, total, rate) : r.reason, "decode")
                            : failed(ends_early(span.first + written, total), "short"); // a clean end, yet not the stated one
        o.error_sample = span.first + written;
        o.samples = written;
        return o;
    }
    if (total < 0 && written == 0 && span.first > 0)
        return failed("start is at or past the end of the stream", "short");
    if (total < 0 && span.end && written < expected && asked_end)
        o.note = past_the_end(static_cast<double>(*span.end) / rate,
                              static_cast<double>(span.first + written) / rate);
    return o;
}

Outcome decode_job(const Job &job, const ConvertSettings &s, int workers)
{
    OpenInput in;
    std::string reason;
    if (!open_input(job.input, in, reason))
        return open_failed(reason);
    const StreamFormat &f = in.file.format();
    Span span;
    std::string note;
    if (!plan_span(in.file, s, span, note, reason))
        return failed(reason, "short");
    const bool known = f.total_samples >= 0;
    // The bytes the header states: only what the stream's own length vouches for.
    const int64_t expected = !known ? -1 : span.end.value_or(f.total_samples) - span.first;
    const bool whole = span.first == 0 && !span.end;

    const PcmLayout layout{f.sample_rate, f.channels, f.bits_per_sample, in.metadata.channel_mask};
    const int64_t frame_bytes = layout.frame_bytes();
    WriterSettings ws{s.force, s.stdout_fd, s.verify && whole ? in.metadata.md5 : std::nullopt, nullptr, nullptr};
    if (s.progress && expected > 0)
        ws.on_written = [&](uint64_t bytes) { s.progress(static_cast<int64_t>(bytes) / frame_bytes, expected); };
    const Container container = container_for(s.format, job.output);
    const Tags tags = s.tags ? in.file.tags() : Tags{};
    const std::optional<uint64_t> data_bytes = expected >= 0 ? std::optional<uint64_t>(expected * frame_bytes) : std::nullopt;
    if (job.skip_complete && data_bytes && job.output.kind == OutputTarget::Kind::file &&
        output_complete(job.output.path, container, layout, tags, *data_bytes)) {
        Outcome skipped;
        skipped.skipped = true;
        return skipped;
    }
    ws.force = ws.force || job.skip_complete; // an output that is not complete is converted again
    std::unique_ptr<PcmWriter> writer = PcmWriter::open(job.output, container, layout, tags, data_bytes, ws, reason);
    if (!writer)
        return failed(reason, "output");

    // Where a second stream would begin, searched while the file decodes.
    std::atomic<int64_t> second_stream{-1};
    Thread search;
    if (whole) {
        try {
            search = Thread([&] { second_stream = second_stream_offset(in.source.path()); });
        } catch (const std::exception &) {
            // no thread for it: searched after decoding
        }
    }
    const std::vector<Segment> plan = plan_segments(in.file, span, workers, in.source.bytes());
    const DecodeResult r = decode_plan(in.file, in.source.path(), plan, workers, *writer);
    search.join();
    Outcome o = judge(r, span, f.total_samples, f.sample_rate, frame_bytes, s.end || s.duration);
    o.sample_rate = f.sample_rate;
    o.md5 = !whole || !s.verify ? "unchecked" : in.metadata.md5 ? "ok" : "absent";
    if (o.code != 0)
        return o;
    o.samples = r.bytes / frame_bytes;
    if (!writer->commit(reason)) {
        if (writer->reader_gone()) {
            Outcome gone;
            gone.code = EXIT_READER_GONE;
            return gone;
        }
        const bool mismatch = reason.starts_with("MD5 mismatch");
        Outcome bad = failed(reason, mismatch ? "md5" : "output");
        bad.md5 = mismatch ? "mismatch" : o.md5;
        bad.samples = o.samples;
        return bad;
    }
    if (whole && o.samples)
        o.trailing_bytes = bytes_after_stream(in.source.path(), *o.samples, second_stream).value_or(0);
    if (o.note.empty())
        o.note = note;
    return o;
}

} // namespace

// A job can be run again when running it read and wrote nothing for good: its input is a file
// (not a stream read once) and its output a file (not a stream that has taken bytes).
bool repeatable(const Job &job)
{
    struct stat st;
    if (names_own_stdin(job.input) || (stat(job.input.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
        return false;
    if (job.output.kind == OutputTarget::Kind::standard_output)
        return false;
    return job.output.kind == OutputTarget::Kind::nothing || stat(job.output.path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

Outcome run_job(const Job &job, const ConvertSettings &s, int workers)
{
    Outcome o;
    try {
        o = decode_job(job, s, workers);
    } catch (const std::bad_alloc &) {
        o = failed("out of memory", "open"); // what the job made is gone with it
    }
    o.repeatable = o.code == 1 && repeatable(job);
    return o;
}
