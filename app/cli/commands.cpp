#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "commands.h"
#include "common/text.h"
#include "input/input.h"
#include "progress.h"
#include "report.h"

namespace {

std::mutex &stderr_lock()
{
    static std::mutex m;
    return m;
}

// A failure unless the reader went away: that one says more.
int combined(int status, int code)
{
    if (code == EXIT_READER_GONE || status == EXIT_READER_GONE)
        return EXIT_READER_GONE;
    return code != 0 ? 1 : status;
}

} // namespace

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
    errno = 0;
    if (std::fflush(out) != 0 || std::ferror(out))
        return errno ? errno : EIO;
    return 0;
}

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

int list_formats(std::FILE *out)
{
    std::fprintf(out, "Input formats:\n");
    for (const Registered &f : registered_formats())
        std::fprintf(out, "  %-16s %s\n", f.name.c_str(), f.long_name.c_str());
    std::fprintf(out, "Codecs:\n");
    for (const Registered &c : registered_codecs())
        std::fprintf(out, "  %-16s %-6s 0x%08x\n", c.name.c_str(), c.long_name.c_str(), c.codec_id);
    return output_status(write_error(out), 0);
}

namespace {

std::string trailing_text(int64_t bytes)
{
    return std::to_string(bytes) + " bytes after the end of the stream";
}

// The last line of a batch in which files failed.
void say_failures(int failed, size_t total)
{
    if (failed == 0)
        return;
    std::lock_guard<std::mutex> lock(stderr_lock());
    std::fprintf(stderr, "mediaconv: %d of %zu files failed\n", failed, total);
}

bool refuse_clash(const std::vector<Job> &jobs, int stdout_fd)
{
    const std::string clash = find_clash(jobs, stdout_fd);
    if (!clash.empty())
        std::fprintf(stderr, "mediaconv: %s\n", clash.c_str());
    return !clash.empty();
}

} // namespace

int convert_one(const std::string &input, const std::string &output, ConvertSettings settings, int workers,
                bool progress_bar, Report *report)
{
    Progress progress(progress_bar);
    if (progress_bar)
        settings.progress = [&](int64_t done, int64_t total) { progress.update(done, total); };
    const std::vector<Job> jobs{convert_job(input, output)};
    if (refuse_clash(jobs, settings.stdout_fd))
        return EXIT_USAGE;
    if (report)
        report->expect(jobs);
    int status = 0;
    run_jobs(jobs, workers, settings, [&](size_t, const Outcome &o) {
        progress.clear();
        if (o.code == 1)
            fail(input, o.reason);
        else if (!o.note.empty())
            say(input, o.note);
        if (o.code == 0 && o.trailing_bytes > 0)
            say(input, trailing_text(o.trailing_bytes) + " (not audio of it)");
        if (report)
            report->record(0, o);
        status = o.code;
        return true;
    });
    if (report)
        report->finish();
    return status;
}

int convert_many(const BatchRequest &request, const std::string &dir, const ConvertSettings &settings, int workers,
                 Report *report)
{
    std::vector<BatchInput> inputs;
    std::string reason;
    if (int code = gather_inputs(request, inputs, reason)) {
        std::fprintf(stderr, "mediaconv: %s\n", reason.c_str());
        return code;
    }
    std::vector<Job> jobs;
    if (!batch_jobs(inputs, dir, request, settings, jobs, reason))
        return fail(dir, reason);
    if (refuse_clash(jobs, settings.stdout_fd))
        return EXIT_USAGE;
    remove_stale_temporaries(jobs);
    if (report)
        report->expect(jobs);
    int status = 0, failed = 0;
    run_jobs(jobs, workers, settings, [&](size_t i, const Outcome &o) {
        if (o.code == 1)
            fail(jobs[i].input, o.reason);
        else if (o.code == 0 && o.trailing_bytes > 0)
            say(jobs[i].input, trailing_text(o.trailing_bytes) + " (not audio of it)");
        failed += o.code != 0 ? 1 : 0;
        if (report)
            report->record(i, o);
        status = combined(status, o.code);
        return true;
    });
    say_failures(failed, jobs.size());
    if (report)
        report->finish();
    return status;
}

int test_files(const BatchRequest &request, int workers, std::FILE *out, Report *report)
{
    std::vector<BatchInput> inputs;
    std::string reason;
    if (int code = gather_inputs(request, inputs, reason)) {
        std::fprintf(stderr, "mediaconv: %s\n", reason.c_str());
        return code;
    }
    const std::vector<Job> jobs = test_jobs(inputs);
    if (report)
        report->expect(jobs);
    std::vector<std::optional<Outcome>> outcomes(jobs.size());
    size_t printed = 0;
    int status = 0, error = 0, failed = 0;
    run_jobs(jobs, workers, ConvertSettings{}, [&](size_t i, const Outcome &o) {
        outcomes[i] = o;
        if (report)
            report->record(i, o);
        // In argument order, each as soon as those before it are done.
        for (; printed < jobs.size() && outcomes[printed] && error == 0; printed++) {
            const Outcome &r = *outcomes[printed];
            const std::string name = shown(jobs[printed].input);
            if (r.code != 0) {
                status = 1;
                failed++;
                std::fprintf(out, "%s: error: %s\n", name.c_str(), r.reason.c_str());
            } else {
                std::string verdict = r.md5 == "ok" ? "ok" : "ok (no MD5 signature)";
                if (r.trailing_bytes > 0)
                    verdict += ", " + trailing_text(r.trailing_bytes);
                std::fprintf(out, "%s: %s\n", name.c_str(), verdict.c_str());
            }
            error = write_error(out);
        }
        return error == 0; // nobody reads the verdicts of the rest
    });
    if (error == 0)
        say_failures(failed, jobs.size());
    if (report)
        report->finish(error == 0 ? "" : "not run: standard output could not take the verdicts");
    return output_status(error, status);
}
