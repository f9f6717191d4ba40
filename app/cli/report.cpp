#include "report.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::atomic<Report *> active{nullptr}; // for the signal thread

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

json record_of(const Job &job, const Outcome &o)
{
    json error = nullptr;
    if (o.code != 0 && !o.skipped) {
        const bool located = o.error_sample && o.sample_rate > 0;
        error = {{"message", o.reason},
                 {"class", o.error_class.empty() ? "output" : o.error_class},
                 {"sample", located ? json(*o.error_sample) : json(nullptr)},
                 {"seconds", located ? json(static_cast<double>(*o.error_sample) / o.sample_rate) : json(nullptr)}};
    }
    return {{"input", job.input},
            {"output", job.output.kind == OutputTarget::Kind::file ? json(job.output.path)
                       : job.output.kind == OutputTarget::Kind::standard_output ? json("-")
                                                                                : json(nullptr)},
            {"status", o.skipped ? "skipped" : o.code == 0 ? "ok" : "failed"},
            {"samples", o.skipped || !o.samples ? json(nullptr) : json(*o.samples)},
            {"md5", o.md5},
            {"seconds", o.seconds},
            {"trailing_bytes", o.trailing_bytes},
            {"error", error}};
}

} // namespace

bool Report::open(const std::string &target, int stdout_fd, std::string &reason)
{
    started = now();
    if (target == "-") {
        out = fdopen(dup(stdout_fd), "w");
    } else {
        std::error_code ec;
        const std::filesystem::path parent = std::filesystem::path(target).parent_path();
        if (!parent.empty())
            std::filesystem::create_directories(parent, ec);
        out = std::fopen(target.c_str(), "w");
    }
    if (!out) {
        reason = "cannot write the report " + target + ": " + std::strerror(errno);
        return false;
    }
    owned = true;
    active = this;
    return true;
}

Report::~Report()
{
    active = nullptr;
    if (owned)
        std::fclose(out);
}

void Report::expect(const std::vector<Job> &all)
{
    std::lock_guard<std::mutex> guard(lock);
    jobs = all;
    done.assign(all.size(), false);
}

void Report::write_line(const std::string &line)
{
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

void Report::record(size_t index, const Outcome &o)
{
    std::lock_guard<std::mutex> guard(lock);
    done[index] = true;
    (o.skipped ? skipped : o.code == 0 ? ok : failed)++;
    write_line(record_of(jobs[index], o).dump(-1, ' ', false, json::error_handler_t::replace));
}

void Report::summary_locked()
{
    if (finished)
        return;
    finished = true;
    const json s = {{"summary", {{"ok", ok}, {"failed", failed}, {"skipped", skipped}, {"seconds", now() - started}}}};
    write_line(s.dump());
}

void Report::rest_locked(const std::string &reason)
{
    for (size_t i = 0; i < jobs.size(); i++) {
        if (done[i])
            continue;
        Outcome o;
        o.code = 1;
        o.reason = reason;
        o.error_class = "interrupted";
        failed++;
        write_line(record_of(jobs[i], o).dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

void Report::finish(const std::string &rest)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!rest.empty())
        rest_locked(rest);
    summary_locked();
}

void Report::interrupted()
{
    Report *r = active.load();
    if (!r || !r->lock.try_lock())
        return; // a record is being written: the summary would mix into it
    r->rest_locked("interrupted");
    r->summary_locked();
}
