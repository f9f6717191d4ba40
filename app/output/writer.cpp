#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/fd.h"
#include "common/thread.h"
#include "containers.h"
#include "output/output.h"
#include "output_file.h"
#include "verify.h"

namespace {

constexpr size_t CHUNK_BYTES = 1 << 19;
constexpr size_t CHUNKS_IN_FLIGHT = 6; // with the one being filled: the writer's whole memory

bool write_all(int fd, const uint8_t *data, size_t n)
{
    return fd < 0 || write_fully(fd, data, n); // -1: discarding
}

struct Chunk {
    std::vector<uint8_t> bytes;
    size_t used = 0;
};

} // namespace

struct PcmWriter::Sink {
    std::unique_ptr<OutputFile> out;
    const ContainerType &type;
    HeaderInfo info;
    std::function<void(uint64_t)> on_written;
    size_t header_bytes = 0;       // written so far: 0 until the first data
    uint64_t data_bytes = 0;       // samples written after the header
    std::optional<Md5> expected_md5;
    std::shared_ptr<SampleMd5> md5; // of the samples in order, when checked or asked for

    std::unique_ptr<Chunk> filling;          // the caller's
    std::mutex lock; // guards the members below
    // Each stage waits on its own signal, so that a hand-over wakes only the stage it feeds.
    std::condition_variable to_hash, to_write, room;
    std::deque<std::unique_ptr<Chunk>> full;   // filled: waiting to be hashed, or written
    std::deque<std::unique_ptr<Chunk>> hashed; // hashed: waiting to be written
    std::vector<std::unique_ptr<Chunk>> spare;
    size_t chunks = 0;         // allocated so far
    bool hash_stage = false;   // the MD5 runs on a thread of its own, ahead of the writing
    bool hashing_done = false; // that thread has hashed everything
    bool closing = false;
    bool failed = false;
    int error = 0;       // errno of a failed write
    std::string failure; // why, when not a write error
    Thread hasher, thread;

    Sink(std::unique_ptr<OutputFile> o, const ContainerType &type, const HeaderInfo &s, const WriterSettings &settings)
        : out(std::move(o)), type(type), info(s), on_written(settings.on_written), expected_md5(settings.verify)
    {
        if (expected_md5)
            md5 = std::make_shared<SampleMd5>(s.layout.bits_per_sample);
        else
            md5 = settings.hash;
    }

    // Runs on the writer thread, and on the caller's once that thread has ended.
    bool begin()
    {
        return begin_with(nullptr, 0);
    }

    // The header goes out with the first samples in one write: a reader of a pipe then finds
    // both in its first read.
    bool begin_with(const uint8_t *data, size_t n)
    {
        if (header_bytes > 0)
            return write_data(data, n);
        std::string why;
        if (!out->begin(why)) {
            failure = why;
            return false;
        }
        std::vector<uint8_t> header = type.header(info);
        header_bytes = header.size();
        if (out->fd() < 0)
            return true; // discarding
        iovec parts[2] = {{header.data(), header.size()}, {const_cast<uint8_t *>(data), n}};
        ssize_t w;
        do {
            w = ::writev(out->fd(), parts, n > 0 ? 2 : 1);
        } while (w < 0 && errno == EINTR);
        if (w < 0) {
            error = errno;
            return false;
        }
        // What a short write left: of the header, then of the samples.
        auto done = static_cast<size_t>(w);
        if (done < header.size() && !write_all(out->fd(), header.data() + done, header.size() - done)) {
            error = errno;
            return false;
        }
        done = done > header.size() ? done - header.size() : 0;
        return write_data(data + done, n - done);
    }

    bool write_data(const uint8_t *data, size_t n)
    {
        if (n > 0 && !write_all(out->fd(), data, n)) {
            error = errno;
            return false;
        }
        return true;
    }

    // Puts one chunk out; the MD5 too, unless its own thread takes care of it.
    bool store(Chunk &c, bool hash)
    {
        // Frames may hold more than the stated total.
        std::string refusal = type.refusal(info, data_bytes + c.used);
        if (!refusal.empty()) {
            failure = std::move(refusal);
            return false;
        }
        if (hash && md5)
            md5->update(c.bytes.data(), c.used);
        type.transform(c.bytes.data(), c.used, info.layout.bits_per_sample);
        if (!begin_with(c.bytes.data(), c.used))
            return false;
        data_bytes += c.used;
        if (on_written)
            on_written(data_bytes);
        return true;
    }

    // store, on a thread where nothing may be thrown: no memory fails the output.
    bool store_or_say(Chunk &c, bool hash)
    {
        try {
            return store(c, hash);
        } catch (const std::bad_alloc &) {
            failure = "out of memory";
            return false;
        }
    }

    // Hashing and writing are two stages of one pipeline: the MD5, which costs more than the
    // write, hashes one chunk while the chunk before it is written.
    void hash_run()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            to_hash.wait(guard, [&] { return closing || !full.empty(); });
            if (full.empty()) {
                hashing_done = true;
                to_write.notify_one();
                return;
            }
            std::unique_ptr<Chunk> c = std::move(full.front());
            full.pop_front();
            bool skip = failed;
            guard.unlock();
            if (!skip)
                md5->update(c->bytes.data(), c->used);
            guard.lock();
            hashed.push_back(std::move(c));
            to_write.notify_one();
        }
    }

    void run()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            to_write.wait(guard, [&] { return hash_stage ? hashing_done || !hashed.empty() : closing || !full.empty(); });
            auto &queue = hash_stage ? hashed : full;
            if (queue.empty())
                return;
            std::unique_ptr<Chunk> c = std::move(queue.front());
            queue.pop_front();
            bool skip = failed, hash = !hash_stage;
            guard.unlock();
            bool ok = !skip && store_or_say(*c, hash);
            guard.lock();
            recycle(std::move(c), ok);
        }
    }

    // With the lock held.
    void recycle(std::unique_ptr<Chunk> c, bool ok)
    {
        if (!ok && !failed) {
            failed = true;
            room.notify_all();
        }
        c->used = 0;
        spare.push_back(std::move(c));
        room.notify_one();
    }

    // Without a writer thread: what is queued goes out now, on the caller's thread.
    // With the lock held.
    void write_queued()
    {
        while (!full.empty()) {
            std::unique_ptr<Chunk> c = std::move(full.front());
            full.pop_front();
            bool ok = !failed && store_or_say(*c, true);
            recycle(std::move(c), ok);
        }
    }

    void start_threads()
    {
        hash_stage = md5 != nullptr; // no thread runs yet
        try {
            thread = Thread([this] { run(); });
        } catch (const std::exception &) {
            hash_stage = false;
            return; // the caller writes
        }
        if (!hash_stage)
            return;
        try {
            hasher = Thread([this] { hash_run(); });
        } catch (const std::exception &) {
            std::lock_guard<std::mutex> guard(lock);
            hash_stage = false; // the writer thread hashes too
            to_write.notify_all();
        }
    }

    // With the lock held: a filled chunk goes to the first stage.
    void hand_over(std::unique_ptr<Chunk> c)
    {
        full.push_back(std::move(c));
        if (hash_stage)
            to_hash.notify_one();
        else
            to_write.notify_one();
    }

    // Hands the filled chunk over and returns one with room for bytes, waiting while the
    // queue is full. Null once the writer thread has failed.
    Chunk *rotate(size_t bytes)
    {
        std::unique_lock<std::mutex> guard(lock);
        if (filling && filling->used > 0)
            hand_over(std::move(filling));
        if (!thread.joinable()) // the system gave no thread: the caller writes
            write_queued();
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
        if (filling->bytes.size() < bytes)
            filling->bytes.resize(std::max(bytes, CHUNK_BYTES));
        return filling.get();
    }

    // Lets the writer thread finish what is queued; false when anything failed.
    bool drain()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (filling && filling->used > 0)
                hand_over(std::move(filling));
            closing = true;
            to_hash.notify_all();
            to_write.notify_all();
        }
        if (hasher.joinable())
            hasher.join();
        if (thread.joinable())
            thread.join();
        std::lock_guard<std::mutex> guard(lock);
        write_queued(); // anything left when there was no writer thread
        return !failed;
    }

    // The pad byte of an odd-sized data chunk, then, on a file, the header with the real sizes.
    bool finish()
    {
        if (!begin())
            return false;
        if (type.pads_odd_data && (data_bytes & 1)) {
            const uint8_t zero = 0;
            if (!write_all(out->fd(), &zero, 1)) {
                error = errno;
                return false;
            }
        }
        if (!out->seekable() || header_bytes == 0)
            return true;
        HeaderInfo actual = info;
        actual.data_bytes = data_bytes;
        if (actual.data_bytes == info.data_bytes)
            return true;
        std::vector<uint8_t> header = type.header(actual);
        if (header.size() != header_bytes) {
            // A stated length far below the frames' real one: past 4 GiB, where the plain
            // header written first has no room for the RF64 sizes.
            failure = "the audio is longer than the file states, past what the header written first can hold";
            return false;
        }
        if (pwrite(out->fd(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
            error = errno ? errno : EIO;
            return false;
        }
        return true;
    }

    std::string reason() const
    {
        if (!failure.empty())
            return failure;
        return "cannot write " + out->name() + ": " + std::strerror(error ? error : EIO);
    }
};

std::unique_ptr<PcmWriter> PcmWriter::open(const OutputTarget &target, Container container, const PcmLayout &layout,
                                            const Tags &tags, std::optional<uint64_t> data_bytes,
                                            const WriterSettings &settings, std::string &reason)
{
    HeaderInfo info{layout, container->carries_tags ? tags : Tags{}, data_bytes, false};
    if (data_bytes) {
        reason = container->refusal(info, *data_bytes);
        if (!reason.empty())
            return nullptr;
    }
    std::unique_ptr<OutputFile> out = OutputFile::prepare(target, settings.force, settings.stdout_fd, reason);
    if (!out)
        return nullptr;
    info.reserve = container->reserves_room && !data_bytes && out->seekable();
    std::unique_ptr<PcmWriter> writer(
        new PcmWriter(std::make_unique<Sink>(std::move(out), *container, info, settings)));
    writer->sink->start_threads();
    return writer;
}

PcmWriter::PcmWriter(std::unique_ptr<Sink> s) : sink(std::move(s)) {}

PcmWriter::~PcmWriter()
{
    sink->drain();
}

uint8_t *PcmWriter::claim(size_t bytes)
{
    Chunk *c = sink->filling.get();
    if (!c || c->bytes.size() - c->used < bytes)
        c = sink->rotate(bytes);
    return c ? c->bytes.data() + c->used : nullptr;
}

void PcmWriter::advance(size_t bytes)
{
    sink->filling->used += bytes;
}

bool PcmWriter::finish(std::string &reason)
{
    Sink &s = *sink;
    bool ok = s.drain() && s.finish();
    {
        // Nothing more goes through it: its buffers go, while it waits to be put in place.
        std::lock_guard<std::mutex> guard(s.lock);
        s.spare.clear();
        s.filling.reset();
    }
    if (ok && s.expected_md5 && s.md5->digest() != *s.expected_md5) {
        s.failure = MD5_MISMATCH;
        ok = false;
    }
    if (!ok)
        reason = s.reason();
    return ok;
}

bool PcmWriter::publish(std::string &reason)
{
    return sink->out->commit(reason);
}

bool PcmWriter::commit(std::string &reason)
{
    return finish(reason) && publish(reason);
}

bool PcmWriter::reader_gone() const
{
    return sink->error == EPIPE;
}
