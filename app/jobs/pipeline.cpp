#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "common/text.h"
#include "decode/decode.h"
#include "input/input.h"
#include "pipeline.h"

namespace fs = std::filesystem;

namespace {

bool same_file(const std::string &a, const std::string &b)
{
    std::error_code ec;
    return fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

Outcome failed(std::string reason)
{
    return {1, std::move(reason), false};
}

// Works out the span the settings ask for; false with a reason when it cannot be had.
bool plan_span(const InputFile &in, const ConvertSettings &s, Span &span, std::string &reason)
{
    const StreamFormat &f = in.format();
    const bool known = f.total_samples >= 0;
    const double length = known ? static_cast<double>(f.total_samples) / f.sample_rate : 0;
    if (s.start) {
        if (!known) {
            reason = "cannot start at " + seconds_text(*s.start) + ": the file does not state its length";
            return false;
        }
        span.first = in.sample_at_seconds(*s.start);
        if (span.first >= f.total_samples) {
            reason = "start " + seconds_text(*s.start) + " is at or past the end (" + seconds_text(length) + ")";
            return false;
        }
    }
    if (s.end) {
        span.end = in.sample_at_seconds(*s.end);
        if (*span.end <= span.first) {
            reason = "end " + seconds_text(*s.end) + " is not after the start (" + seconds_text(s.start.value_or(0)) + ")";
            return false;
        }
    } else if (s.duration) {
        span.end = span.first + in.sample_at_seconds(*s.duration);
        if (*span.end <= span.first) {
            reason = "duration " + seconds_text(*s.duration) + " holds no sample";
            return false;
        }
    }
    if (span.end && known && *span.end > f.total_samples) {
        reason = "end " + seconds_text(static_cast<double>(*span.end) / f.sample_rate) + " is past the end (" +
                 seconds_text(length) + ")";
        return false;
    }
    return true;
}

std::string stopped_after(int64_t written, int64_t expected)
{
    char text[160];
    if (expected >= 0)
        std::snprintf(text, sizeof text, "decoding stopped after %" PRId64 " of %" PRId64 " samples", written,
                      expected);
    else
        std::snprintf(text, sizeof text, "decoding failed after %" PRId64 " samples", written);
    return text;
}

// The input, open with its codec bound, and what the host knows of it besides.
struct OpenInput {
    InputSource source;
    InputFile file;
    Metadata metadata;
};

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
    std::string ignored; // without it: no signature to check, flac's default speaker mask
    read_metadata(in.source.path(), in.metadata, ignored);
    return true;
}

} // namespace

Outcome run_job(const Job &job, const ConvertSettings &s, int workers)
{
    if (job.output.kind == OutputTarget::Kind::file && same_file(job.input, job.output.path))
        return failed("the output would overwrite the input");
    OpenInput in;
    std::string reason;
    if (!open_input(job.input, in, reason))
        return failed(reason);
    const StreamFormat &f = in.file.format();
    Span span;
    if (!plan_span(in.file, s, span, reason))
        return failed(reason);
    const int64_t stated_end = span.end.value_or(f.total_samples);
    const int64_t expected = stated_end < 0 ? -1 : stated_end - span.first;
    const bool whole = !s.start && !span.end;

    const PcmLayout layout{f.sample_rate, f.channels, f.bits_per_sample, in.metadata.channel_mask};
    const int64_t frame_bytes = layout.frame_bytes();
    WriterSettings ws{s.force, s.stdout_fd, s.verify && whole ? in.metadata.md5 : std::nullopt, nullptr};
    if (s.progress && expected > 0)
        ws.on_written = [&](uint64_t bytes) { s.progress(static_cast<int64_t>(bytes) / frame_bytes, expected); };
    std::unique_ptr<PcmWriter> writer =
        PcmWriter::open(job.output, container_for(s.format, job.output), layout, s.tags ? in.file.tags() : Tags{},
                        expected >= 0 ? std::optional<uint64_t>(expected * frame_bytes) : std::nullopt, ws, reason);
    if (!writer)
        return failed(reason);

    const std::vector<Segment> plan = plan_segments(in.file, span, workers, in.source.bytes());
    const DecodeResult r = decode_plan(in.file, in.source.path(), plan, workers, *writer);
    const int64_t written = r.bytes / frame_bytes;
    if (!r.sink_failed && (r.decode_failed || (expected >= 0 && written < expected)))
        return failed(r.reason.empty() ? stopped_after(written, expected) : r.reason);
    if (!writer->commit(reason))
        return writer->reader_gone() ? Outcome{EXIT_READER_GONE, "", false} : failed(reason);
    return {0, "", ws.verify.has_value()};
}
