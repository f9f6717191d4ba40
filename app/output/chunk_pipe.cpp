#include "chunk_pipe.h"

#include <algorithm>
#include <exception>
#include <new>

namespace {

constexpr size_t CHUNK_BYTES = 1 << 19;
constexpr size_t CHUNKS_IN_FLIGHT = 6; // with the one being filled: the pipe's whole memory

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
            ok = !skip && consume(c->bytes.data(), c->used);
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
            ok = !failed && consume(c->bytes.data(), c->used);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
        recycle(std::move(c), ok);
    }
}

uint8_t *ChunkPipe::claim(size_t n)
{
    if (filling && filling->bytes.size() - filling->used >= n)
        return filling->bytes.data() + filling->used;
    if (filling && filling->used == 0) { // more than a chunk at once
        filling->bytes.resize(n);
        return filling->bytes.data();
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
        chunks++;
    }
    if (filling->bytes.size() < n)
        filling->bytes.resize(std::max(n, CHUNK_BYTES));
    return filling->bytes.data() + filling->used;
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
    spare.clear();
    filling.reset();
    return !failed;
}
