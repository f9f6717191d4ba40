#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "commands.h"
#include "common/text.h"
#include "input/input.h"
#include "progress.h"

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

int convert_one(const std::string &input, const std::string &output, ConvertSettings settings, int workers,
                bool progress_bar)
{
    Progress progress(progress_bar);
    if (progress_bar)
        settings.progress = [&](int64_t done, int64_t total) { progress.update(done, total); };
    const std::vector<Job> jobs{convert_job(input, output)};
    const std::string clash = find_clash(jobs, settings.stdout_fd);
    if (!clash.empty()) {
        std::fprintf(stderr, "mediaconv: %s\n", clash.c_str());
        return EXIT_USAGE;
    }
    int status = 0;
    run_jobs(jobs, workers, settings, [&](size_t, const Outcome &o) {
        progress.clear();
        if (o.code == 1)
            fail(input, o.reason);
        else if (!o.note.empty())
            say(input, o.note);
        status = o.code;
        return true;
    });
    return status;
}

int convert_many(const std::vector<std::string> &inputs, const std::string &dir, const ConvertSettings &settings,
                 int workers)
{
    std::vector<Job> jobs;
    std::string reason;
    if (!batch_jobs(inputs, dir, settings, jobs, reason))
        return fail(dir, reason);
    const std::string clash = find_clash(jobs, settings.stdout_fd);
    if (!clash.empty()) {
        std::fprintf(stderr, "mediaconv: %s\n", clash.c_str());
        return EXIT_USAGE;
    }
    int status = 0;
    run_jobs(jobs, workers, settings, [&](size_t i, const Outcome &o) {
        if (o.code == 1)
            fail(jobs[i].input, o.reason);
        status = combined(status, o.code);
        return true;
    });
    return status;
}

int test_files(const std::vector<std::string> &inputs, int workers, std::FILE *out)
{
    std::vector<std::optional<Outcome>> outcomes(inputs.size());
    size_t printed = 0;
    int status = 0, error = 0;
    run_jobs(test_jobs(inputs), workers, ConvertSettings{}, [&](size_t i, const Outcome &o) {
        outcomes[i] = o;
        // In argument order, each as soon as those before it are done.
        for (; printed < inputs.size() && outcomes[printed] && error == 0; printed++) {
            const Outcome &r = *outcomes[printed];
            const std::string name = shown(inputs[printed]);
            if (r.code != 0) {
                status = 1;
                std::fprintf(out, "%s: error: %s\n", name.c_str(), r.reason.c_str());
            } else {
                std::fprintf(out, "%s: ok%s\n", name.c_str(), r.checked_md5 ? "" : " (no MD5 signature)");
            }
            error = write_error(out);
        }
        return error == 0; // nobody reads the verdicts of the rest
    });
    return output_status(error, status);
}
