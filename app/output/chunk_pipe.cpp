#include "chunk_pipe.h"

#include <algorithm>
#include <exception>
#include <new>

namespace {

constexpr size_t CHUNK_BYTES = 1 << 19;
constexpr size_t CHUNKS_IN_FLIGHT = 6; // with the one being filled: the pipe's whole memory
constexpr size_t CHUNKS_KEPT = 32;     // for the next pipes: a batch of short files reuses them

// Chunks of pipes that have drained, kept for the next ones: a chunk given back to the system
// costs its pages again when the next file's pipe takes one.
struct Pool {
    std::mutex lock;
    std::vector<std::unique_ptr<uint8_t[]>> chunks; // of CHUNK_BYTES each

    std::unique_ptr<uint8_t[]> take()
    {
        std::lock_guard<std::mutex> guard(lock);
        if (chunks.empty())
            return nullptr;
        std::unique_ptr<uint8_t[]> c = std::move(chunks.back());
        chunks.pop_back();
        return c;
    }

    void give(std::unique_ptr<uint8_t[]> c, size_t size)
    {
        if (size != CHUNK_BYTES)
            return; // an odd size is freed
        std::lock_guard<std::mutex> guard(lock);
        if (chunks.size() < CHUNKS_KEPT)
            chunks.push_back(std::move(c));
    }
};

Pool &pool()
{
    static Pool &p = *new Pool; // never destroyed: pipes may drain while the process exits
    return p;
}

} // namespace

ChunkPipe::ChunkPipe(Consume c) : consume(std::move(c))
{
    try {
        thread = Thread([this] { run(); });
    } catch (const std::exception &) {
        // no thread: the caller consumes as it hands over
    }
}

ChunkPipe::~ChunkPipe()
{
    drain();
}

void ChunkPipe::run()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        to_consume.wait(guard, [&] { return closing || !full.empty(); });
        if (full.empty())
            return;
        std::unique_ptr<Chunk> c = std::move(full.front());
        full.pop_front();
        const bool skip = failed;
        guard.unlock();
        bool ok = false;
        try {
            ok = !skip && consume(c->bytes.get(), c->used);
        } catch (const std::bad_alloc &) {
            ok = false; // nothing may be thrown on this thread: no memory fails the consumer
        }
        guard.lock();
        recycle(std::move(c), ok);
    }
}

void ChunkPipe::recycle(std::unique_ptr<Chunk> c, bool ok)
{
    if (!ok && !failed) {
        failed = true;
        room.notify_all();
    }
    c->used = 0;
    spare.push_back(std::move(c));
    room.notify_one();
}

void ChunkPipe::consume_queued()
{
    while (!full.empty()) {
        std::unique_ptr<Chunk> c = std::move(full.front());
        full.pop_front();
        bool ok = false;
        try {
            ok = !failed && consume(c->bytes.get(), c->used);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
        recycle(std::move(c), ok);
    }
}

uint8_t *ChunkPipe::claim(size_t n)
{
    if (filling && filling->size - filling->used >= n)
        return filling->bytes.get() + filling->used;
    if (filling && filling->used == 0) { // more than a chunk at once
        filling->bytes.reset(new uint8_t[n]);
        filling->size = n;
        return filling->bytes.get();
    }
    std::unique_lock<std::mutex> guard(lock);
    if (filling && filling->used > 0) {
        full.push_back(std::move(filling));
        to_consume.notify_one();
    }
    if (!thread.joinable())
        consume_queued();
    room.wait(guard, [&] { return failed || !spare.empty() || chunks < CHUNKS_IN_FLIGHT; });
    if (failed)
        return nullptr;
    if (!spare.empty()) {
        filling = std::move(spare.back());
        spare.pop_back();
    } else {
        filling = std::make_unique<Chunk>();
        if ((filling->bytes = pool().take()))
            filling->size = CHUNK_BYTES;
        chunks++;
    }
    if (!filling->bytes || filling->size < n) {
        filling->size = std::max(n, CHUNK_BYTES);
        filling->bytes.reset(new uint8_t[filling->size]);
    }
    return filling->bytes.get() + filling->used;
}

bool ChunkPipe::drain()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (drained)
            return !failed;
        if (filling && filling->used > 0)
            full.push_back(std::move(filling));
        closing = true;
        to_consume.notify_all();
    }
    if (thread.joinable())
        thread.join();
    std::lock_guard<std::mutex> guard(lock);
    consume_queued(); // what is left when there was no thread
    drained = true;
    for (std::unique_ptr<Chunk> &c : spare)
        pool().give(std::move(c->bytes), c->size);
    spare.clear();
    filling.reset();
    return !failed;
}
