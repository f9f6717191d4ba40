#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "common/thread.h"
#include "jobs/jobs.h"
#include "output/output.h"
#include "pipeline.h"

namespace {

// A job that found no file descriptor or memory free: it may go through once another job lets
// go of what it holds.
bool for_want_of_room(const Outcome &o)
{
    return o.code == 1 && o.repeatable && o.failure && o.failure->shortage != Shortage::none;
}

// The tasks still to run, and how many may run at once: fewer after one ran short of
// descriptors or memory. Tasks may be promised: added later, by a task that ends.
class Queue {
public:
    Queue(std::vector<size_t> tasks, size_t all, int at_once, size_t promised)
        : waiting(tasks.begin(), tasks.end()), retried(all, false), allowed(at_once), promised(promised)
    {
    }

    // The next task, once there is room for it; false when there is nothing more to run. A
    // task that went back is retried on a worker of its own.
    bool take(size_t &job, bool &retry)
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return stopped || (waiting.empty() && promised == 0) || (!waiting.empty() && running < allowed); });
        if (stopped || waiting.empty())
            return false;
        job = waiting.front();
        waiting.pop_front();
        retry = retried[job];
        running++;
        return true;
    }

    // Job ended, short of room or not: true when it is done, false when it goes back to wait
    // for what a job still running will free.
    bool finished(size_t job, bool short_of_room)
    {
        std::lock_guard<std::mutex> guard(lock);
        running--;
        changed.notify_all();
        // Once more when others ran beside it, or alone on one worker at first.
        if (!short_of_room || (running == 0 && retried[job]))
            return true;
        allowed = std::max(1, running); // fewer at once from now on
        try {
            waiting.push_front(job);
        } catch (const std::bad_alloc &) {
            return true; // no room to put it back: it stays failed
        }
        retried[job] = true;
        return false;
    }

    // Of the tasks promised, these come now, before those waiting; the rest of kept never do.
    void add_first(const std::vector<size_t> &tasks, size_t kept)
    {
        std::lock_guard<std::mutex> guard(lock);
        waiting.insert(waiting.begin(), tasks.begin(), tasks.end());
        promised -= kept;
        changed.notify_all();
    }

    void stop()
    {
        std::lock_guard<std::mutex> guard(lock);
        stopped = true;
        changed.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::deque<size_t> waiting;
    std::vector<bool> retried; // by job: sized once, so that marking one takes no memory
    int allowed;
    int running = 0;
    size_t promised;
    bool stopped = false;
};

// The album a job belongs to, for loudness: a split's tracks are one; else the files of one
// folder. With track gains alone, each job is its own.
std::string album_of(const Job &job, size_t index, const ConvertSettings &s)
{
    if (s.replaygain == GainMode::track || job.album)
        return "job " + std::to_string(index);
    // The folder itself, however its files were named (a/x.flac, ./a/y.flac, /music/a/z.flac).
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::weakly_canonical(std::filesystem::absolute(job.input(), ec), ec).parent_path();
    if (!ec)
        return "folder " + folder.string();
    const std::string &path = job.input();
    const size_t slash = path.find_last_of('/');
    return "folder " + (slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash));
}

// An album's jobs, run in one pass (measured as they are tested) or two (measured, then
// converted with the gains), and told together once all are done, with the album's values.
struct AlbumRun {
    std::vector<size_t> jobs;
    std::vector<std::optional<Outcome>> outcomes; // by place in jobs: the final ones
    std::vector<PlanGains> gains;                 // for the second pass
    std::vector<Job> again;                       // the jobs of the second pass
    size_t left = 0;                              // tasks of the current pass still running

    size_t place_of(size_t job) const { return static_cast<size_t>(std::find(jobs.begin(), jobs.end(), job) - jobs.begin()); }
};

// Its audio was had: a job that failed on nothing but damage decoded through went through too.
bool went_through(const Outcome &o)
{
    return o.code == 0 || (!o.failure && std::all_of(o.results.begin(), o.results.end(), [](const OutputResult &r) {
                               return r.status == Status::ok || r.status == Status::damaged;
                           }));
}

std::vector<const LoudnessBlocks *> measured_of(const std::vector<std::optional<Outcome>> &outcomes)
{
    std::vector<const LoudnessBlocks *> all;
    for (const std::optional<Outcome> &o : outcomes)
        if (o && went_through(*o))
            for (const auto &b : o->measured)
                if (b)
                    all.push_back(b.get());
    return all;
}

bool all_skipped(const Outcome &o)
{
    return o.code == 0 && std::all_of(o.results.begin(), o.results.end(), [](const OutputResult &r) { return r.status == Status::skipped; });
}

} // namespace

void run_jobs(const std::vector<Job> &jobs, int workers, const ConvertSettings &settings,
              const std::function<bool(size_t, const Outcome &)> &done)
{
    std::vector<size_t> runnable;
    for (size_t i = 0; i < jobs.size(); i++) {
        if (!jobs[i].refusal)
            runnable.push_back(i);
        else if (!done(i, not_run(jobs[i], *jobs[i].refusal)))
            return;
    }
    // Loudness gathers jobs into albums; ReplayGain measures each first (task i), then converts
    // it with the gains (task jobs.size() + i).
    const bool albums = settings.loudness || settings.replaygain != GainMode::none;
    const bool two_passes = settings.replaygain != GainMode::none;
    std::vector<AlbumRun> runs;
    std::vector<size_t> run_of(jobs.size(), 0);
    if (albums) {
        std::map<std::string, size_t> by_key;
        for (size_t i : runnable) {
            const auto [at, added] = by_key.emplace(album_of(jobs[i], i, settings), runs.size());
            if (added)
                runs.emplace_back();
            AlbumRun &r = runs[at->second];
            r.jobs.push_back(i);
            run_of[i] = at->second;
        }
        for (AlbumRun &r : runs) {
            r.outcomes.resize(r.jobs.size());
            r.gains.resize(r.jobs.size());
            r.left = r.jobs.size();
            if (two_passes)
                for (size_t i : r.jobs)
                    r.again.push_back(jobs[i]);
        }
    }
    ConvertSettings measuring = settings;
    measuring.measure_only = true;
    measuring.verify = false; // the second pass checks the signature
    measuring.progress = nullptr;
    // Files side by side first; the workers left over go into cutting each file. Refused jobs
    // take none.
    const int at_once = std::max(1, std::min<int>(workers, static_cast<int>(runnable.size())));
    const int per_file = std::max(1, workers / at_once);
    const int threads = std::min<int>(at_once, static_cast<int>(runnable.size()));
    Queue queue(runnable, 3 * jobs.size(), at_once, two_passes ? runnable.size() : 0);
    // Telling how a job went takes memory too (messages, a record): an outcome that could not be
    // told waits, in room taken now, until another job has let go of its own. A job that could
    // not even be failed (no memory to say so) is failed once every job is done.
    std::mutex report;
    std::vector<std::pair<size_t, Outcome>> untold;
    untold.reserve(jobs.size());
    std::vector<size_t> unsaid;
    unsaid.reserve(jobs.size());
    bool stopped = false;
    auto tell = [&](size_t i, Outcome &o) { // with report held; false when it is kept for later
        try {
            if (!stopped && !done(i, o)) {
                stopped = true;
                queue.stop();
            }
            return true;
        } catch (const std::bad_alloc &) {
            return false;
        }
    };
    auto tell_untold = [&] {
        while (!untold.empty() && tell(untold.front().first, untold.front().second))
            untold.erase(untold.begin());
    };
    auto tell_or_keep = [&](size_t i, Outcome &&o) {
        tell_untold();
        if (!tell(i, o))
            untold.emplace_back(i, std::move(o));
    };
    // An album done: its values into each output measured, then its jobs told in order.
    auto album_done = [&](AlbumRun &r) {
        if (!two_passes) {
            const std::vector<const LoudnessBlocks *> all = measured_of(r.outcomes);
            const std::optional<Loudness> album = all.empty() ? std::nullopt : std::optional<Loudness>(loudness_of(all));
            for (std::optional<Outcome> &o : r.outcomes)
                if (o)
                    for (OutputResult &res : o->results)
                        if (res.loudness)
                            res.album = album;
        }
        // The last output that holds the album's values says its name, when it has several.
        OutputResult *last = nullptr;
        size_t with_album = 0;
        for (std::optional<Outcome> &o : r.outcomes)
            if (o)
                for (OutputResult &res : o->results)
                    if (res.album) {
                        last = &res;
                        with_album++;
                    }
        if (last && with_album > 1) {
            const Job &first = jobs[r.jobs[0]];
            last->album_ends = first.album ? first.input() : folder_of_relative(first.input());
        }
        for (size_t k = 0; k < r.jobs.size(); k++) {
            if (!r.outcomes[k])
                continue; // no memory even to fail it: failed at the end
            r.outcomes[k]->measured.clear();
            tell_or_keep(r.jobs[k], std::move(*r.outcomes[k]));
            r.outcomes[k].reset();
        }
    };
    // Every job of an album measured: each that went through is converted with its gains and the
    // album's; one that failed is told as it failed. An album every output of which is complete
    // is left as it is; else all of it is written again, its values being new.
    auto measured = [&](AlbumRun &r) {
        if (std::all_of(r.outcomes.begin(), r.outcomes.end(), [](const auto &o) { return o && all_skipped(*o); })) {
            queue.add_first({}, r.jobs.size());
            album_done(r);
            return;
        }
        // A job left as complete has not been measured: it is, now that its album is written.
        std::vector<size_t> unmeasured;
        for (size_t k = 0; k < r.jobs.size(); k++) {
            const std::optional<Outcome> &o = r.outcomes[k];
            if (o && o->code == 0 && std::any_of(o->results.begin(), o->results.end(), [](const OutputResult &x) { return x.status == Status::skipped; })) {
                r.again[k].rewrite = true;
                r.outcomes[k].reset();
                unmeasured.push_back(2 * jobs.size() + r.jobs[k]);
            }
        }
        if (!unmeasured.empty()) {
            r.left = unmeasured.size();
            queue.add_first(unmeasured, 0);
            return;
        }
        const std::vector<const LoudnessBlocks *> all = measured_of(r.outcomes);
        std::optional<Loudness> album;
        if (settings.replaygain == GainMode::album && !all.empty())
            album = loudness_of(all);
        std::vector<size_t> tasks;
        for (size_t k = 0; k < r.jobs.size(); k++) {
            if (!r.outcomes[k] || !went_through(*r.outcomes[k]))
                continue; // told as it failed
            for (const auto &b : r.outcomes[k]->measured)
                r.gains[k].push_back(b ? std::optional<GainValues>(GainValues{loudness_of({b.get()}), album, settings.sample_peak})
                                       : std::nullopt);
            r.again[k].rewrite = true; // its values are new
            r.outcomes[k].reset();
            tasks.push_back(jobs.size() + r.jobs[k]);
        }
        r.left = tasks.size();
        queue.add_first(tasks, r.jobs.size());
        if (tasks.empty())
            album_done(r);
    };
    auto end_of_pass = [&](AlbumRun &r, bool second) {
        if (two_passes && !second)
            measured(r);
        else
            album_done(r);
    };
    auto worker = [&] {
        size_t task;
        for (bool retry; queue.take(task, retry);) {
            const size_t pass = task / jobs.size(), i = task % jobs.size(); // measured, converted, measured again
            const bool second = pass == 1;
            AlbumRun *r = albums ? &runs[run_of[i]] : nullptr;
            const size_t place = r ? r->place_of(i) : 0;
            const auto began = std::chrono::steady_clock::now();
            std::optional<Outcome> o;
            try {
                if (second)
                    o = run_job(r->again[place], settings, retry ? 1 : per_file, &r->gains[place]);
                else if (pass == 2)
                    o = run_job(r->again[place], measuring, retry ? 1 : per_file);
                else
                    o = run_job(jobs[i], two_passes ? measuring : settings, retry ? 1 : per_file);
            } catch (const std::bad_alloc &) {
                // not even the failure could be made
            }
            if (!o) {
                if (queue.finished(task, true)) {
                    std::lock_guard<std::mutex> guard(report);
                    unsaid.push_back(i); // its album goes on without it
                    if (r && --r->left == 0)
                        end_of_pass(*r, second);
                }
                continue;
            }
            o->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            if (!queue.finished(task, for_want_of_room(*o)))
                continue;
            std::lock_guard<std::mutex> guard(report);
            if (!r) {
                tell_or_keep(i, std::move(*o));
                continue;
            }
            r->outcomes[place] = std::move(o);
            if (--r->left == 0)
                end_of_pass(*r, second);
        }
    };
    std::vector<Thread> started;
    for (int t = 1; t < threads; t++) {
        try {
            started.emplace_back(worker);
        } catch (const std::exception &) {
            break; // a thread the system will not give means fewer workers, never a failure
        }
    }
    worker();
    for (Thread &t : started)
        t.join();
    // Every job is done: what could not be told is told now, when it least lacks memory.
    std::lock_guard<std::mutex> guard(report);
    tell_untold();
    for (size_t i : unsaid) {
        Outcome o = not_run(jobs[i], {ErrorClass::open, "out of memory", Shortage::memory, std::nullopt});
        tell(i, o);
    }
}
