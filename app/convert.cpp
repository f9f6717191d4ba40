/*
 * Takes one input at a time from opening to a committed output, and spreads several inputs over
 * threads. Each job checks its input, works out the samples wanted, prepares the output and fills
 * a PcmWriter, either from segments decoded in parallel or packet by packet on its own thread. A
 * job returns an Outcome instead of printing, so conversion can report on stderr while testing
 * prints in argument order. Batch and test share the loop that hands out files and the rule that
 * divides workers between files and segments.
 */
#include "app/convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "app/decode_plan.h"
#include "app/input_source.h"
#include "app/parallel_decode.h"
#include "app/pump.h"
#include "app/media.h"
#include "app/shown.h"
#include "app/verify.h"
#include "app/writer.h"

namespace fs = std::filesystem;

namespace {

std::mutex &stderr_lock()
{
    static std::mutex m;
    return m;
}

int fail(const std::string &input, const std::string &reason)
{
    std::lock_guard<std::mutex> lock(stderr_lock());
    std::fprintf(stderr, "mediaconv: %s: %s\n", shown(input).c_str(), reason.c_str());
    return 1;
}

class Progress {
public:
    // A total of zero or -1 (unknown) turns the bar off, which also keeps update from dividing by
    // zero. The destructor clears the bar on early returns, before the caller prints the reason.
    Progress(bool on, int64_t total) : on(on && total > 0), total(total) {}
    ~Progress() { clear(); }
    void update(int64_t done)
    {
        if (!on)
            return;
        // Frames may hold more than the stated total.
        int percent = static_cast<int>(std::min<int64_t>(done, total) * 100 / total);
        if (percent == shown)
            return;
        shown = percent;
        // 66150 of 441000 samples give 15 percent, so 6 of the 40 places are filled and 34 stay
        // blank.
        int bar = percent * 40 / 100;
        std::fprintf(stderr, "\r[%.*s%*s] %3d%%", bar, "########################################", 40 - bar, "",
                     percent);
    }
    // Before any message.
    void clear()
    {
        if (on && shown >= 0)
            std::fputs("\r\033[K", stderr);
        shown = -1;
    }

private:
    bool on;
    int64_t total;
    int shown = -1;
};

bool same_file(const std::string &a, const std::string &b)
{
    std::error_code ec;
    // equivalent compares the files themselves, so a link to the input counts as the input. An
    // output that does not exist yet gives false.
    return fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

// Seconds as a user would write them: up to the 10 us a timestamp counts, no trailing zeros.
std::string seconds(double s)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.5f", s);
    std::string t = text;
    t.erase(t.find_last_not_of('0') + 1);
    if (t.back() == '.')
        t.pop_back();
    return t + " s";
}

// The samples to write: [first, end), end unset for "to the end of the stream".
struct Span {
    int64_t first = 0;
    std::optional<int64_t> end;
};

// Works out the span the options ask for; false with a reason when it cannot be had.
bool plan_span(const InputFile &in, const ConvertOptions &o, Span &span, std::string &reason)
{
    const StreamFormat &f = in.format();
    const bool known = f.total_samples >= 0;
    const double length = known ? static_cast<double>(f.total_samples) / f.sample_rate : 0;
    // Without a stated total there is no seek, so no plugin rule to follow: plain rounding.
    auto sample_at = [&](double s) {
        // Goes through the same timestamp that decode_file passes to seek, so span and seek start
        // from one rounded value.
        int64_t t = timestamp_of(s);
        return known ? in.sample_at(t)
                     : static_cast<int64_t>(std::floor(static_cast<double>(t) * f.sample_rate / STREAM_TIME_BASE + 0.5));
    };
    if (o.start) {
        if (!known) {
            reason = "cannot start at " + seconds(*o.start) + ": the file does not state its length";
            return false;
        }
        span.first = sample_at(*o.start);
        if (span.first >= f.total_samples) {
            reason = "start " + seconds(*o.start) + " is at or past the end (" + seconds(length) + ")";
            return false;
        }
    }
    // An end wins over a duration when both are set. Either must come out at least one sample past
    // first, so a span with an end is never empty.
    if (o.end) {
        span.end = sample_at(*o.end);
        if (*span.end <= span.first) {
            reason = "end " + seconds(*o.end) + " is not after the start (" + seconds(o.start.value_or(0)) + ")";
            return false;
        }
    } else if (o.duration) {
        span.end = span.first + sample_at(*o.duration);
        if (*span.end <= span.first) {
            reason = "duration " + seconds(*o.duration) + " holds no sample";
            return false;
        }
    }
    // Without a stated total this cannot be checked here; decode_file then finds the shortfall
    // when fewer samples than expected arrive.
    if (span.end && known && *span.end > f.total_samples) {
        reason = "end " + seconds(static_cast<double>(*span.end) / f.sample_rate) + " is past the end (" +
                 seconds(length) + ")";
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

// How one file went: code 0, 1 with a reason, or EXIT_READER_GONE.
struct Outcome {
    int code = 0;
    std::string reason;
    bool checked_md5 = false;
};

Outcome failed(std::string reason)
{
    return {1, std::move(reason), false};
}

// Decodes input into output ("" for nothing: the check of mediaconv test).
Outcome decode_file(const std::string &input, const std::string &output, const ConvertOptions &options)
{
    const bool discard = output.empty();
    if (!discard && output != "-" && same_file(input, output))
        return failed("the output would overwrite the input");
    // The format option wins, then the output name's extension, then WAV. Discarding counts as
    // raw, so no tags are gathered for it.
    const Container container =
        discard ? Container::raw
                : options.container.value_or(output == "-" ? Container::wav
                                                           : container_from_path(output).value_or(Container::wav));

    InputSource source;
    InputFile in;
    std::string reason;
    if (!source.prepare(input, reason) || !in.open(source.path(), reason))
        return failed(reason);
    const StreamFormat &f = in.format();
    if (f.bits_per_sample != 8 && f.bits_per_sample != 16)
        return failed("unsupported bit depth (" + std::to_string(f.bits_per_sample) + "-bit; 8 and 16 are decoded)");
    if (!in.open_codec(reason))
        return failed(reason);
    Span span;
    if (!plan_span(in, options, span, reason))
        return failed(reason);
    // With first at 88200 and a total of 441000, expected is 352800 samples; at 4 bytes a frame
    // (16-bit stereo) data_bytes becomes 1411200. When neither end nor total is known, expected is
    // -1 and data_bytes stays unset.
    const int64_t stated_end = span.end.value_or(f.total_samples);
    const int64_t expected = stated_end < 0 ? -1 : stated_end - span.first;
    // The signature is for the whole stream, so a start or an end drops the check, even a start of
    // 0 or an end equal to the total.
    const bool whole = !options.start && !span.end;
    const std::optional<Md5> md5 = options.verify && whole ? stated_md5(source.path()) : std::nullopt;

    HeaderInfo header{{f.sample_rate, f.channels, f.bits_per_sample}, {}, std::nullopt, false};
    const int64_t frame_bytes = header.layout.frame_bytes();
    if (options.tags && container != Container::raw)
        header.tags = in.tags();
    if (expected >= 0) {
        header.data_bytes = static_cast<uint64_t>(expected * frame_bytes);
        std::string refusal = container_refusal(container, header, *header.data_bytes);
        if (!refusal.empty())
            return failed(refusal);
    }
    auto out = discard ? OutputFile::discard() : OutputFile::prepare(output, options.force, options.stdout_fd, reason);
    if (!out)
        return failed(reason);
    // Has to wait for the prepared output, which tells whether it can seek, and has to be set
    // before the writer is given the header.
    header.reserve_rf64 = container == Container::wav && !header.data_bytes && out->seekable();
    const std::optional<int64_t> start_timestamp =
        options.start ? std::optional<int64_t>(timestamp_of(*options.start)) : std::nullopt;
    const std::vector<Segment> plan = plan_segments(in, span.first, span.end, start_timestamp, options.workers, source.bytes());
    PcmWriter writer(std::move(out), container, header, md5);

    Progress progress(options.progress, expected);
    // Without an end the limit is not the stated total, as the frames may hold more.
    const int64_t limit = span.end ? (*span.end - span.first) * frame_bytes : INT64_MAX;
    PumpResult r;
    std::string decode_reason;
    bool done = false;
    // An empty plan means decoding in order. When the parallel decoder reports that it did not
    // start, done stays false and the in-order path below takes over.
    if (!plan.empty()) {
        ParallelResult p = decode_segments(in, source.path(), plan, options.workers, frame_bytes, writer,
                                           [&](int64_t samples) { progress.update(samples); });
        r = p.pump;
        decode_reason = p.reason;
        done = p.started;
    }
    if (!done) {
        // In order, on this thread: the codec decodes straight into the writer's queue. Nothing
        // is written yet, so a failed seek leaves nothing behind.
        if (start_timestamp && !in.seek(*start_timestamp))
            return failed("cannot seek to " + seconds(*options.start));
        // Stands between pump and the writer to count what is stored; the bar works in samples,
        // hence the division by frame_bytes.
        struct {
            PcmWriter &writer;
            Progress &progress;
            int64_t frame_bytes, bytes = 0;
            uint8_t *claim(size_t n) { return writer.claim(n); }
            void advance(size_t n)
            {
                writer.advance(n);
                bytes += static_cast<int64_t>(n);
                progress.update(bytes / frame_bytes);
            }
        } sink{writer, progress, frame_bytes};
        r = pump(in, limit, sink);
    }
    progress.clear();
    const int64_t written = r.bytes / frame_bytes;
    // A stream that ends early without an error fails too when the length is known, say 300000 of
    // 352800 samples. A sink failure passes this test, because its reason is taken from the writer
    // through commit.
    if (!r.sink_failed && (r.decode_failed || (expected >= 0 && written < expected)))
        return failed(decode_reason.empty() ? stopped_after(written, expected) : decode_reason);
    // A vanished reader gets its own code and no reason; convert_file prints for code 1 alone, so
    // that case stays quiet.
    if (!writer.commit(reason))
        return writer.reader_gone() ? Outcome{EXIT_READER_GONE, "", false} : failed(reason);
    return {0, "", md5.has_value()};
}

// Runs work(i) for every i below count on up to jobs threads, the caller's included; a thread
// the system will not give means fewer workers, never a failure.
void run_parallel(size_t count, int jobs, const std::function<void(size_t)> &work)
{
    // Each next++ yields a different index, so no two workers get the same file, and whoever
    // finishes early draws the next one.
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < count;)
            work(i);
    };
    // With 3 files and 8 jobs n is 3: two new threads and the caller. A count of 0 still gives 1,
    // and that worker returns at once.
    int n = std::max(1, std::min<int>(jobs, static_cast<int>(count)));
    std::vector<std::thread> threads;
    for (int t = 1; t < n; t++) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error &) {
            break;
        }
    }
    // The caller's own share gets the work done even when no thread could be started. The joins
    // must come before the return, as the threads refer to next and work.
    worker();
    for (auto &t : threads)
        t.join();
}

// With fewer files than workers, the workers left over go into cutting each file.
int workers_per_file(size_t files, int jobs)
{
    // 8 jobs over 3 files run 3 at once with 2 workers each; over 20 files they run 8 at once with
    // 1 each.
    const int at_once = std::max(1, std::min<int>(jobs, static_cast<int>(files)));
    return std::max(1, jobs / at_once);
}

} // namespace

int convert_file(const std::string &input, const std::string &output, const ConvertOptions &options)
{
    Outcome o = decode_file(input, output, options);
    if (o.code == 1)
        fail(input, o.reason);
    return o.code;
}

int convert_batch(const std::vector<std::string> &inputs, const std::string &dir, int jobs,
                  const ConvertOptions &options)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return fail(dir, std::string("cannot write into it: ") + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return fail(dir, "not a folder");
    Container container = options.container.value_or(Container::wav);
    std::vector<std::string> outputs;
    std::map<std::string, std::string> claimed;
    int status = 0;
    std::vector<bool> skip(inputs.size(), false);
    for (size_t i = 0; i < inputs.size(); i++) {
        std::string out = (fs::path(dir) / fs::path(inputs[i]).stem()).string() + "." +
                          container_type(container).extension;
        // Outputs are named by the input's stem, so a/x.flac and b/x.flac both lead to x.wav. The
        // first keeps the name; later ones are refused before decoding begins, or two threads
        // could write one file.
        auto [it, fresh] = claimed.emplace(out, inputs[i]);
        if (!fresh) {
            status = fail(inputs[i], "its output " + out + " is also that of " + it->second);
            skip[i] = true;
        }
        // Skipped inputs get an entry too, which keeps outputs and inputs on the same indexes.
        outputs.push_back(out);
    }
    ConvertOptions each = options;
    each.container = container;
    // Bars of files decoded at once would overwrite one another on the terminal line.
    each.progress = false;
    each.workers = workers_per_file(inputs.size(), jobs);
    std::atomic<int> failed_code{status};
    run_parallel(inputs.size(), jobs, [&](size_t i) {
        if (skip[i])
            return;
        int r = convert_file(inputs[i], outputs[i], each);
        if (r == EXIT_READER_GONE) {
            // The plain store replaces an earlier 1, and the exchange below expects 0, so it
            // cannot undo this code.
            failed_code = r;
        } else if (r != 0) {
            int none = 0; // a failure, unless the reader went away: that one says more
            failed_code.compare_exchange_strong(none, 1);
        }
    });
    return failed_code;
}

int test_files(const std::vector<std::string> &inputs, int jobs, std::FILE *out)
{
    ConvertOptions options;
    options.workers = workers_per_file(inputs.size(), jobs);
    std::vector<std::optional<Outcome>> outcomes(inputs.size());
    std::mutex lock;
    size_t printed = 0;
    int status = 0;
    run_parallel(inputs.size(), jobs, [&](size_t i) {
        Outcome o = decode_file(inputs[i], "", options);
        // One lock covers outcomes, printed, status and the output. If the second file finishes
        // first, its outcome waits, and the thread that finishes the first file prints both lines.
        std::lock_guard<std::mutex> guard(lock);
        outcomes[i] = std::move(o);
        // In argument order, each as soon as those before it are done.
        for (; printed < inputs.size() && outcomes[printed]; printed++) {
            const Outcome &r = *outcomes[printed];
            const std::string name_text = shown(inputs[printed]);
            const char *name = name_text.c_str();
            if (r.code != 0) {
                status = 1;
                std::fprintf(out, "%s: error: %s\n", name, r.reason.c_str());
            } else {
                std::fprintf(out, "%s: ok%s\n", name, r.checked_md5 ? "" : " (no MD5 signature)");
            }
            std::fflush(out);
        }
    });
    return status;
}
