// Threads with a small stack: -j N then reserves what the threads use, not N x 8 MiB of address
// space, which a limit on virtual memory (ulimit -v) counts.
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>

// Called when a thread's function lets an exception out (nothing is left to catch it): it must
// not return. The process's clean-up goes here.
void set_thread_last_resort(void (*handler)());

class Thread {
public:
    Thread() = default;
    // Starts fn; throws std::system_error when the system gives no thread (too many, or no
    // memory for its stack).
    explicit Thread(std::function<void()> fn);
    // Joins a thread still running.
    ~Thread();
    Thread(Thread &&other) noexcept;
    Thread &operator=(Thread &&other) noexcept;
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    bool joinable() const { return started; }
    void join();
    // Lets the thread run on by itself until the process ends.
    void detach();

private:
    pthread_t id{};
    bool started = false;
};
