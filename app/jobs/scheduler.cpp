#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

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
    Queue(std::vector<size_t> jobs, int at_once) : waiting(jobs.begin(), jobs.end()), allowed(at_once) {}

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
        retry = retried.count(job) > 0;
        running++;
        return true;
    }

    // Job ended with o: true when it is done, false when it goes back to wait for what a job
    // still running will free.
    bool finished(size_t job, const Outcome &o)
    {
        std::lock_guard<std::mutex> guard(lock);
        running--;
        changed.notify_all();
        // Once more when others ran beside it, or alone on one worker at first.
        if (!for_want_of_room(o) || (running == 0 && retried.count(job) > 0))
            return true;
        allowed = std::max(1, running); // fewer at once from now on
        waiting.push_front(job);
        retried.insert(job);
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
    std::set<size_t> retried;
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
    Queue queue(runnable, at_once);
    std::mutex report;
    auto worker = [&] {
        size_t i;
        for (bool retry; queue.take(i, retry);) {
            const auto began = std::chrono::steady_clock::now();
            Outcome o = run_job(jobs[i], settings, retry ? 1 : per_file);
            o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            bool finished = true;
            try {
                finished = queue.finished(i, o);
            } catch (const std::bad_alloc &) {
                finished = true; // no room to put it back: it stays failed
            }
            if (!finished)
                continue;
            std::lock_guard<std::mutex> guard(report);
            if (!done(i, o))
                queue.stop();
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
}
