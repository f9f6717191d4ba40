#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "common/thread.h"
#include "jobs/jobs.h"
#include "pipeline.h"

namespace {

// A job that found no file descriptor or memory free: it may go through once another job lets
// go of what it holds.
bool for_want_of_room(const Outcome &o)
{
    return o.code == 1 && o.repeatable && o.failure && o.failure->shortage != Shortage::none;
}

// The jobs still to run, and how many may run at once: fewer after one ran short of
// descriptors or memory.
class Queue {
public:
    Queue(std::vector<size_t> jobs, size_t all, int at_once)
        : waiting(jobs.begin(), jobs.end()), retried(all, false), allowed(at_once)
    {
    }

    // The next job, once there is room for it; false when there is nothing more to run. A job
    // that went back is retried on a worker of its own.
    bool take(size_t &job, bool &retry)
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return stopped || waiting.empty() || running < allowed; });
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
    bool stopped = false;
};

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
    // Files side by side first; the workers left over go into cutting each file. Refused jobs
    // take none.
    const int at_once = std::max(1, std::min<int>(workers, static_cast<int>(runnable.size())));
    const int per_file = std::max(1, workers / at_once);
    const int threads = std::min<int>(at_once, static_cast<int>(runnable.size()));
    Queue queue(runnable, jobs.size(), at_once);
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
    auto worker = [&] {
        size_t i;
        for (bool retry; queue.take(i, retry);) {
            const auto began = std::chrono::steady_clock::now();
            std::optional<Outcome> o;
            try {
                o = run_job(jobs[i], settings, retry ? 1 : per_file);
            } catch (const std::bad_alloc &) {
                // not even the failure could be made
            }
            if (!o) {
                if (queue.finished(i, true)) {
                    std::lock_guard<std::mutex> guard(report);
                    unsaid.push_back(i);
                }
                continue;
            }
            o->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            if (!queue.finished(i, for_want_of_room(*o)))
                continue;
            std::lock_guard<std::mutex> guard(report);
            tell_untold();
            if (!tell(i, *o))
                untold.emplace_back(i, std::move(*o));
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
