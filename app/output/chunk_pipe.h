// PCM handed over in chunks to a consumer on a thread of its own, in order, with a bounded number
// of chunks in flight: what writing an output and hashing a stream share.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/thread.h"

class ChunkPipe {
public:
    // consume(data, n) runs on the pipe's thread (on the caller's where the system gives no
    // thread), chunk by chunk in order; it may change the bytes. False: it failed, and the pipe
    // takes no more.
    using Consume = std::function<bool(uint8_t *data, size_t n)>;
    explicit ChunkPipe(Consume consume);
    // Drains.
    ~ChunkPipe();
    ChunkPipe(const ChunkPipe &) = delete;
    ChunkPipe &operator=(const ChunkPipe &) = delete;

    // Room for n bytes more, waiting while every chunk is in flight; null once consume failed.
    uint8_t *claim(size_t n);
    void advance(size_t n) { filling->used += n; }
    // Waits until everything handed over is consumed; false when consume failed. Nothing more
    // may be handed over after it, and the buffers are given back.
    bool drain();

private:
    struct Chunk {
        std::unique_ptr<uint8_t[]> bytes; // not zeroed: only what is handed over is read
        size_t size = 0;
        size_t used = 0;
    };
    void run();
    // With the lock held.
    void recycle(std::unique_ptr<Chunk> c, bool ok);
    void consume_queued();

    Consume consume;
    std::unique_ptr<Chunk> filling; // the caller's
    std::mutex lock;                // guards the members below
    // Each side waits on its own signal: a filled chunk (the consumer), a chunk back (the caller).
    std::condition_variable to_consume, room;
    std::deque<std::unique_ptr<Chunk>> full;
    std::vector<std::unique_ptr<Chunk>> spare;
    size_t chunks = 0; // allocated so far
    bool closing = false;
    bool failed = false;
    bool drained = false;
    Thread thread;
};

// The same PCM to two consumers on pipes of their own, each at its own pace: the first pipe's
// room is claimed, the second gets a copy of what is handed over.
class TwinPipes {
public:
    TwinPipes(ChunkPipe::Consume first, ChunkPipe::Consume second) : first(std::move(first)), second(std::move(second)) {}

    uint8_t *claim(size_t n) { return room = first.claim(n); }
    void advance(size_t n)
    {
        if (uint8_t *to = second.claim(n)) {
            std::memcpy(to, room, n);
            second.advance(n);
        }
        first.advance(n);
    }
    // Both drained; false when either consumer failed.
    bool drain()
    {
        const bool a = first.drain(), b = second.drain();
        return a && b;
    }

private:
    ChunkPipe first, second;
    uint8_t *room = nullptr; // claimed of first
};
