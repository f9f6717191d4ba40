/*
 * Turns the start, end and duration asked for in seconds into a range of samples, and builds from
 * it the single pair of a whole-file or clip job. The range is checked against the stream's stated
 * length before the pair is built, so a refused range leaves the plan as it was. A stream that
 * states no length passes with its end unchecked.
 */
#include "plan.h"

#include "carried.h"
#include "common/text.h"

namespace {

std::string past_the_end(double asked, double length)
{
    return "the end asked for (" + seconds_text(asked) + ") is past the end of the stream (" + seconds_text(length) +
           "): the output ends there";
}

} // namespace

// The start is settled first, since either kind of end is compared with it; without one,
// span.first stays as the caller passed it. An end takes precedence over a duration. On false,
// span may be half filled.
bool clip_span(const InputFile &in, const ConvertSettings &s, Span &span, std::string &note, std::string &reason)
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
            // An end later in seconds can still fall on the start's sample, so the two cases get
            // different reasons.
            reason = *s.end > s.start.value_or(0) ? "the start " + seconds_text(s.start.value_or(0)) + " and the end " +
                                                         seconds_text(*s.end) + " land on the same sample: no sample between"
                                                   : "end " + seconds_text(*s.end) + " is not after the start (" +
                                                         seconds_text(s.start.value_or(0)) + ")";
            return false;
        }
    } else if (s.duration) {
        // Counted in samples from the start's sample; asked keeps the sum in seconds for the note.
        span.end = span.first + in.sample_at_seconds(*s.duration);
        asked = s.start.value_or(0) + *s.duration;
        if (*span.end <= span.first) {
            reason = "duration " + seconds_text(*s.duration) + " holds no sample";
            return false;
        }
    }
    // With 441000 samples stated, an end at sample 529200 gets a note and is unset; an end at
    // exactly 441000 is unset without one.
    if (span.end && known && *span.end >= f.total_samples) {
        if (*span.end > f.total_samples)
            note = past_the_end(*asked, length);
        span.end.reset(); // to the end of the stream, as a whole decode, whatever its frames hold
    }
    return true;
}

std::string past_the_end_note(int64_t end, int64_t reached, int rate)
{
    return past_the_end(static_cast<double>(end) / rate, static_cast<double>(reached) / rate);
}

std::string shown_output(const OutputTarget &t)
{
    switch (t.kind) {
    case OutputTarget::Kind::file: return shown(t.path);
    case OutputTarget::Kind::standard_output: return "standard output";
    case OutputTarget::Kind::nothing: break;
    }
    return "";
}

bool whole_plan(const Job &job, const Disc &disc, const ConvertSettings &s, const OutputTarget &output, Plan &plan,
                PlanFailure &failure)
{
    const InputFile &in = disc.files[0]->file;
    Span span;
    std::string note;
    if (!clip_span(in, s, span, note, failure.why.message)) {
        failure.about = job.input();
        failure.why.kind = ErrorClass::short_stream;
        return false;
    }
    Pair p;
    p.span = span;
    p.output = output;
    p.tags = in.tags();
    p.place = {job.disc_first, job.disc_last};
    if (container_encodes(container_for(s.format, output))) {
        const OpenInput &file = *disc.files[0];
        p.carried = carried_of(file.metadata, s.tags ? read_pictures(file.source.path()) : std::vector<PictureData>{}, s.tags);
        // clip_span has already unset an end at or past the stream's, so such a request from
        // sample 0 counts as whole and keeps these fields.
        if (span.first > 0 || span.end) // a clip: not what the whole file's fields describe
            drop_whole_file_fields(p.carried);
    }
    p.shown = output.kind == OutputTarget::Kind::nothing ? shown(job.input()) : shown_output(output);
    // For 441000 samples, a start at 44100 and no end, 396900 are expected.
    const int64_t total = in.format().total_samples;
    // What the header states: only what the stream's own length vouches for.
    if (total >= 0)
        p.expected = span.end.value_or(total) - span.first;
    plan.pairs.push_back(std::move(p));
    if (!note.empty())
        plan.said.emplace_back(job.input(), note);
    return true;
}
