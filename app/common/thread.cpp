/*
 * Runs functions on pthreads with a fixed stack size, handing each function over through the heap.
 * The constructor owns it until pthread_create succeeds; from then on run frees it. An exception
 * that leaves the function goes to one process-wide handler and then to std::terminate. The
 * started flag marks the object that still has to join or detach its thread.
 */
#include "common/thread.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

namespace {

// The sanitizers' instrumentation needs far more stack than the code itself.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MEDIACONV_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(MEDIACONV_SANITIZED)
constexpr size_t STACK_BYTES = 8 << 20;
#else
constexpr size_t STACK_BYTES = 512 << 10;
#endif

std::atomic<void (*)()> last_resort{nullptr};

void *run(void *arg)
{
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()> *>(arg));
    try {
        (*fn)();
    } catch (...) {
        if (void (*handler)() = last_resort.load())
            handler();
        std::terminate();
    }
    return nullptr;
}

} // namespace

void set_thread_last_resort(void (*handler)())
{
    last_resort = handler;
}

Thread::Thread(std::function<void()> fn)
{
    auto task = std::make_unique<std::function<void()>>(std::move(fn));
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        throw std::system_error(ENOMEM, std::generic_category(), "pthread_attr_init");
    pthread_attr_setstacksize(&attr, STACK_BYTES);
    const int r = pthread_create(&id, &attr, run, task.get());
    pthread_attr_destroy(&attr);
    // pthread_create returns its error instead of setting errno, so r goes into the exception.
    if (r != 0)
        throw std::system_error(r, std::generic_category(), "pthread_create");
    task.release(); // the thread owns it now
    started = true;
}

Thread::~Thread()
{
    join();
}

// The source is left not started, so its destructor joins nothing.
Thread::Thread(Thread &&other) noexcept : id(other.id), started(std::exchange(other.started, false)) {}

Thread &Thread::operator=(Thread &&other) noexcept
{
    if (this != &other) {
        // Waits for the thread held so far, whose id would otherwise be lost while it still needs
        // a join.
        join();
        id = other.id;
        started = std::exchange(other.started, false);
    }
    return *this;
}

void Thread::join()
{
    if (started)
        pthread_join(id, nullptr);
    started = false;
}

void Thread::detach()
{
    if (started)
        pthread_detach(id);
    started = false;
}
