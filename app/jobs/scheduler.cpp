#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "jobs/jobs.h"
#include "pipeline.h"

namespace {

// Runs work(i) for every i below count on up to threads threads, the caller's included; a thread
// the system will not give means fewer workers, never a failure.
void run_parallel(size_t count, int threads, const std::function<void(size_t)> &work)
{
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < count;)
            work(i);
    };
    std::vector<std::thread> started;
    for (int t = 1; t < threads; t++) {
        try {
            started.emplace_back(worker);
        } catch (const std::system_error &) {
            break;
        }
    }
    worker();
    for (auto &t : started)
        t.join();
}

} // namespace

void run_jobs(const std::vector<Job> &jobs, int workers, const ConvertSettings &settings,
              const std::function<void(size_t, const Outcome &)> &done)
{
    std::vector<size_t> runnable;
    for (size_t i = 0; i < jobs.size(); i++) {
        if (jobs[i].refusal.empty())
            runnable.push_back(i);
        else
            done(i, Outcome{1, jobs[i].refusal, false});
    }
    // Files side by side first; the workers left over go into cutting each file.
    const int at_once = std::max(1, std::min<int>(workers, static_cast<int>(jobs.size())));
    const int per_file = std::max(1, workers / at_once);
    std::mutex lock;
    run_parallel(runnable.size(), std::min<int>(at_once, static_cast<int>(runnable.size())), [&](size_t k) {
        const size_t i = runnable[k];
        Outcome o = run_job(jobs[i], settings, per_file);
        std::lock_guard<std::mutex> guard(lock);
        done(i, o);
    });
}
