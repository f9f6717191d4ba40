/*
 * Reports what jobs did, turns it into an exit code, and holds the message and output-error
 * helpers the commands share. run_and_say gives the jobs to run_jobs with a callback that prints
 * each finished job's messages, folds its code into one status and, for test, parks its outcome
 * until the jobs before it are printed. Checksum tables and the log comparison are made in that
 * same ordered loop. Lines on standard error are written under stderr_lock, but the callback's own
 * variables have no lock, so calls to it must not overlap.
 */
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <optional>

#include "commands.h"
#include "common/text.h"
#include "progress.h"
#include "report.h"
#include "rip_log.h"

namespace {

// A static inside a function is made on first use, safely even with several threads. The mutex is
// not recursive, so code that holds it must print directly and not through say.
std::mutex &stderr_lock()
{
    static std::mutex m;
    return m;
}

// The worst of two exit codes: a reader gone says most, then a usage error, then a failure.
int combined(int status, int code)
{
    // Goes from worst to least and returns the first code that either side has, so 1 with
    // EXIT_USAGE gives EXIT_USAGE. Codes passed in must be 0 or one of these three, as no others
    // are carried over.
    for (int c : {EXIT_READER_GONE, EXIT_USAGE, 1})
        if (status == c || code == c)
            return c;
    return 0;
}

} // namespace

// Writes one whole line under the lock, so that messages from different threads do not cut into
// each other.
void say(const std::string &name, const std::string &text)
{
    std::lock_guard<std::mutex> lock(stderr_lock());
    std::fprintf(stderr, "mediaconv: %s: %s\n", shown(name).c_str(), text.c_str());
}

int fail(const std::string &name, const std::string &reason)
{
    say(name, reason);
    return 1;
}

int write_error(std::FILE *out)
{
    // An earlier write may have failed and left only the stream's error flag. fflush can then
    // succeed with errno still 0, and EIO stands for the lost cause. Clearing errno first keeps an
    // older, unrelated error from being reported.
    errno = 0;
    if (std::fflush(out) != 0 || std::ferror(out))
        return errno ? errno : EIO;
    return 0;
}

// A write error outranks the status: even a run that went well ends with 1 or EXIT_READER_GONE if
// its output was lost.
int output_status(int error, int status)
{
    if (error == 0)
        return status;
    if (error == EPIPE)
        return EXIT_READER_GONE; // the reader went away: nothing to say, as a pipe's writer says nothing
    std::lock_guard<std::mutex> lock(stderr_lock());
    std::fprintf(stderr, "mediaconv: cannot write standard output: %s\n", std::strerror(error));
    return 1;
}

std::optional<double> peak_db(double linear)
{
    // 1.0 gives 0 dB and 0.5 about -6.02 dB. Zero has no logarithm, so it gives no value, which
    // loudness_text prints as -inf.
    return linear > 0 ? std::optional<double>(20 * std::log10(linear)) : std::nullopt;
}

// Gives one line such as "-14.20 LUFS, LRA 6.0 LU, true peak -1.00 dBTP, sample peak -1.20 dBFS".
// The peaks are told even when there is no loudness, since they do not depend on the gate.
std::string loudness_text(const Loudness &l)
{
    auto db = [](double linear, const char *unit) {
        const std::optional<double> v = peak_db(linear);
        char text[48];
        if (v)
            std::snprintf(text, sizeof text, "%.2f %s", *v, unit);
        else
            std::snprintf(text, sizeof text, "-inf %s", unit);
        return std::string(text);
    };
    const std::string peaks = "true peak " + db(l.true_peak, "dBTP") + ", sample peak " + db(l.sample_peak, "dBFS");
    if (!l.integrated_lufs)
        return "silent or under 0.4 s: no loudness, range or gain (no block passes the gate), " + peaks;
    char text[96];
    std::snprintf(text, sizeof text, "%.2f LUFS, LRA %.1f LU, ", *l.integrated_lufs, l.range_lu.value_or(0));
    return text + peaks;
}

int list_formats(std::FILE *out)
{
    std::fprintf(out, "Input formats:\n");
    for (const Listed &f : input_formats())
        std::fprintf(out, "  %-16s %s\n", f.name.c_str(), f.detail.c_str());
    std::fprintf(out, "Codecs:\n");
    for (const Listed &c : codecs())
        std::fprintf(out, "  %-16s %-6s 0x%08x\n", c.name.c_str(), c.detail.c_str(), c.codec_id);
    std::fprintf(out, "Output formats:\n");
    for (const Listed &f : output_formats_listed())
        std::fprintf(out, "  %-16s %-6s %s\n", f.name.c_str(), ("." + f.extension).c_str(), f.detail.c_str());
    // The prints above are not checked one by one: the stream remembers a failure, and this one
    // test at the end finds it.
    return output_status(write_error(out), 0);
}

namespace {

std::string trailing_text(int64_t bytes)
{
    return std::to_string(bytes) + " bytes after the end of the stream";
}

// The last line of a batch in which files failed.
void say_failures(int failed, size_t total, bool damaged)
{
    // With 2 failed jobs of 10 and damage among them, the line reads "2 of 10 files failed or
    // damaged".
    if (failed == 0)
        return;
    std::lock_guard<std::mutex> lock(stderr_lock());
    std::fprintf(stderr, "mediaconv: %d of %zu files failed%s\n", failed, total, damaged ? " or damaged" : "");
}

// What test says of one output: ok, with what the MD5 check could say, or the error.
std::string verdict(const Outcome &o, const OutputResult &r)
{
    // The output's own error is the most exact, then the failure of the whole job; the bare word
    // is left for a result that has neither.
    if (r.status == Status::failed)
        return "error: " + (r.error ? r.error->message : o.failure ? o.failure->message : "failed");
    if (r.status == Status::damaged)
        return "damaged (" + std::to_string(r.damage.size()) + (r.damage.size() == 1 ? " range)" : " ranges)");
    // The MD5 signature covers the whole stream, so damage in one output leaves its sound
    // neighbours unchecked. The other results of the job are searched to give that reason.
    const bool damaged = std::any_of(o.results.begin(), o.results.end(), [](const OutputResult &x) { return x.status == Status::damaged; });
    std::string v = r.md5 == Md5Verdict::absent ? "ok (no MD5 signature)"
                    : r.md5 == Md5Verdict::unchecked
                        ? damaged ? "ok (MD5 not checked: the stream is damaged elsewhere)" : "ok (MD5 not checked: the stream was not decoded whole)"
                        : "ok";
    if (o.trailing_bytes > 0)
        v += ", " + trailing_text(o.trailing_bytes);
    return v;
}

std::string track_label(const OutputResult &r)
{
    if (!r.track)
        return "";
    // Track 3 gives " [track 03]". With two digits the label takes 11 characters and the
    // terminator, and snprintf would cut a longer one.
    char text[16];
    std::snprintf(text, sizeof text, " [track %02d]", *r.track);
    return text;
}

std::string hex_or_dash(const std::optional<uint32_t> &v)
{
    return v ? hex8(*v) : "-";
}

// A disc's checksums: the table, then, with a log, how each track compares; false when any
// differs from the log.
bool say_checksums(std::FILE *out, const std::map<int, TrackChecksums> &tracks, const std::set<int> &unchecked,
                   std::optional<uint32_t> image, const RipLog *log, const std::string &disc, Report *report)
{
    std::fprintf(out, "track  copy-crc  crc-no-nulls  ar-v1  ar-v2\n");
    for (const auto &[n, c] : tracks)
        std::fprintf(out, "%02d  %s  %s  %s  %s\n", n, hex_or_dash(c.crc32).c_str(), hex_or_dash(c.crc32_no_nulls).c_str(),
                     hex_or_dash(c.accuraterip_v1).c_str(), hex_or_dash(c.accuraterip_v2).c_str());
    // Without a log there is nothing to differ from, so the table alone counts as agreement.
    if (!log)
        return true;
    std::vector<std::string> lines;
    const bool same = compare_with_log(*log, tracks, unchecked, image, disc, lines);
    for (const std::string &l : lines)
        std::fprintf(out, "%s\n", l.c_str());
    // The report gets the same lines that were printed, so that the two cannot tell different
    // stories.
    if (report)
        report->compared_with_log(log->kind, same, lines);
    return same;
}

} // namespace

int run_and_say(const std::vector<Job> &jobs, ConvertSettings settings, int workers, const RunMode &mode, Report *report)
{
    Progress progress(mode.progress);
    // settings is a copy, so the caller's keeps no callback. The lambda refers to progress, which
    // lives until run_jobs has returned.
    if (mode.progress)
        settings.progress = [&](int64_t done, int64_t total) { progress.update(done, total); };
    if (report)
        report->expect(jobs);
    // One slot for each job, filled in the order the jobs finish and emptied in argument order.
    // printed is the first slot not yet said.
    std::vector<std::optional<Outcome>> outcomes(jobs.size());
    size_t printed = 0;
    int status = 0, failed = 0, error = 0;
    bool damaged = false;
    std::set<std::string> said_once;
    // One file a track: the files named are one disc, said once all are done.
    std::map<int, TrackChecksums> disc;
    std::set<int> disc_unchecked;
    std::optional<uint32_t> disc_image;
    // Turns false for good at the first file without an image CRC; after that no CRC of the whole
    // disc is offered for comparison.
    bool disc_whole = true;
    run_jobs(jobs, workers, settings, [&](size_t i, const Outcome &o) {
        progress.clear();
        for (const auto &[name, text] : o.said)
            say(name, text);
        // insert().second is true only the first time a text comes, so a note that a hundred files
        // share is printed once.
        for (const std::string &text : o.said_once)
            if (said_once.insert(text).second) {
                std::lock_guard<std::mutex> lock(stderr_lock());
                std::fprintf(stderr, "mediaconv: %s\n", text.c_str());
            }
        // test puts failures and trailing bytes into its verdict lines, so these messages are for
        // convert. A reader that went away is left unsaid.
        if (o.code != 0 && o.code != EXIT_READER_GONE && o.failure && !mode.test)
            fail(o.about, o.failure->message);
        else if (o.code == 0 && o.trailing_bytes > 0 && !mode.test)
            say(jobs[i].input(), trailing_text(o.trailing_bytes) + " (not audio of it)");
        // Counts jobs, not outputs: an album with three failed tracks adds 1.
        failed += o.code != 0 ? 1 : 0;
        for (const OutputResult &r : o.results)
            damaged = damaged || r.status == Status::damaged;
        status = combined(status, o.code);
        // Recorded in the order of finishing, ahead of the waiting that the printed verdicts go
        // through below.
        if (report)
            report->record(i, o);
        if (!mode.test)
            return true;
        // In argument order, each as soon as those before it are done.
        outcomes[i] = o;
        // If the jobs finish in the order 2, 0, 1, the first call prints nothing, the second
        // prints job 0, and the third prints job 1 and then job 2.
        for (; printed < jobs.size() && outcomes[printed] && error == 0; printed++) {
            for (const OutputResult &r : outcomes[printed]->results) {
                const std::string name = shown(r.input.empty() ? jobs[printed].input() : r.input) + track_label(r);
                std::fprintf(mode.out, "%s: %s\n", name.c_str(), verdict(*outcomes[printed], r).c_str());
                if (r.loudness && r.status == Status::ok)
                    std::fprintf(mode.out, "%s: %s\n", name.c_str(), loudness_text(*r.loudness).c_str());
                // album_ends is both the condition and the name printed, so the album's line
                // appears once, after the result that carries it.
                if (r.album && r.album_ends)
                    std::fprintf(mode.out, "%s (album): %s\n", shown(*r.album_ends).c_str(), loudness_text(*r.album).c_str());
            }
            const Outcome &done = *outcomes[printed];
            // An outcome marked as an album is a disc by itself and gets its table at once.
            // Otherwise the file is one track of a disc made up of the files named.
            if (mode.checksums && done.album) {
                std::map<int, TrackChecksums> tracks;
                std::set<int> unchecked;
                // A failed track is noted as unchecked, so that the comparison can tell it from a
                // track that was not asked for.
                for (const OutputResult &r : done.results)
                    if (r.checksums)
                        tracks[r.track.value_or(1)] = *r.checksums; // a file with no sheet: one track
                    else if (r.track && *r.track > 0 && r.status == Status::failed) // track 00 has none
                        unchecked.insert(*r.track);
                if (!say_checksums(mode.out, tracks, unchecked, done.image_crc32, mode.log, mode.some_tracks ? "" : "the sheet", report))
                    status = combined(status, 1);
            } else if (mode.checksums) {
                // front() relies on the outcome holding at least one result. The file's place
                // gives the track number: the first file, at printed 0, is track 1.
                const OutputResult &r = done.results.front();
                if (r.checksums)
                    disc[static_cast<int>(printed) + 1] = *r.checksums;
                else if (r.status == Status::failed)
                    disc_unchecked.insert(static_cast<int>(printed) + 1);
                disc_whole = disc_whole && done.image_crc32;
                // The disc's CRC grows without a second decoding: the CRC so far, the next file's
                // CRC and its length in bytes give that of the two joined. This is right only in
                // disc order, which the argument order of this loop provides.
                if (disc_whole)
                    disc_image = disc_image ? crc32_of_joined(*disc_image, *done.image_crc32, r.checksums ? r.checksums->bytes : 0)
                                            : *done.image_crc32;
                if (printed + 1 == jobs.size() && !say_checksums(mode.out, disc, disc_unchecked, disc_whole ? disc_image : std::nullopt, mode.log,
                                                                     "the files", report))
                    status = combined(status, 1);
            }
            // Frees the outcome, so that a long batch holds just those waiting for an earlier job.
            // done refers into this slot and must not be used after this.
            outcomes[printed].reset();
            // Flushed after each job, so a verdict is seen at once and a closed pipe stops the run
            // here and not at its end.
            error = write_error(mode.out);
        }
        return error == 0; // nobody reads the verdicts of the rest
    });
    // Left out after a write error, when the run was cut short and the count would not cover the
    // whole list.
    if (error == 0 && mode.closing_line)
        say_failures(failed, jobs.size(), damaged);
    if (report)
        report->finish(error == 0 ? "" : "not run: standard output could not take the verdicts");
    // convert prints no verdicts, so its status stands as it is. For test a verdict that could not
    // be written changes the exit code.
    return mode.test ? output_status(error, status) : status;
}
