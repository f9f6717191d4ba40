/*
 * Queues PCM from the caller in chunks and writes them from a second thread, either through
 * libsndfile or straight to a descriptor. The caller fills a chunk through claim and advance;
 * rotate passes full chunks to run, which stores them in order and returns them for reuse. The
 * mutex guards the queue, the spare chunks and the failure state, while the chunk being filled
 * belongs to the caller alone. commit must come last: it joins the thread, closes the container,
 * moves or copies the result into place and releases the sink, so claim and advance must not
 * follow it.
 */
#include "app/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// 262,144 bytes, so four chunks come to 1 MiB, unless one claim asks for more and rotate sizes its
// chunk to fit.
constexpr size_t CHUNK_BYTES = 1 << 18;
constexpr size_t CHUNKS_IN_FLIGHT = 4; // with the one being filled: the writer's whole memory

// A write may take only part of the data: if 6 of 10 bytes go out, the loop goes on with the last
// 4. A result of 0 counts as failure, so the loop cannot spin.
bool write_all(int fd, const uint8_t *data, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool copy_fd(int from, int to)
{
    std::vector<uint8_t> buf(CHUNK_BYTES);
    // The descriptor's offset is wherever the last write left it, so the copy has to rewind first.
    if (lseek(from, 0, SEEK_SET) < 0)
        return false;
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!write_all(to, buf.data(), static_cast<size_t>(n)))
            return false;
    }
}

mode_t process_umask()
{
    // umask can only be read by setting it, hence the second call to restore it. The value is
    // taken once and kept, so later changes to the mask go unnoticed.
    static const mode_t mask = [] {
        mode_t m = umask(0);
        umask(m);
        return m;
    }();
    return mask;
}

int sndfile_format(Container c, int bits)
{
    switch (c) {
    case Container::wav: return SF_FORMAT_WAV | (bits == 8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16);
    case Container::aiff: return SF_FORMAT_AIFF | (bits == 8 ? SF_FORMAT_PCM_S8 : SF_FORMAT_PCM_16);
    case Container::raw: break;
    }
    return 0;
}

// AIFF holds signed 8-bit and big-endian 16-bit samples.
void to_aiff(uint8_t *data, size_t bytes, int bits)
{
    // Flipping the top bit turns unsigned into signed: 0x80, silence, becomes 0x00. In 16 bits the
    // bytes 34 12 become 12 34.
    if (bits == 8) {
        for (size_t i = 0; i < bytes; i++)
            data[i] ^= 0x80;
        return;
    }
    for (size_t i = 0; i + 1 < bytes; i += 2)
        std::swap(data[i], data[i + 1]);
}

// bytes.size() is the room in the chunk and used the part filled; only the used part is written.
struct Chunk {
    std::vector<uint8_t> bytes;
    size_t used = 0;
};

} // namespace

std::optional<Container> container_from_name(const std::string &name)
{
    if (name == "wav")
        return Container::wav;
    if (name == "aiff" || name == "aif")
        return Container::aiff;
    if (name == "raw" || name == "pcm")
        return Container::raw;
    return std::nullopt;
}

std::optional<Container> container_from_path(const std::string &path)
{
    std::string ext = fs::path(path).extension().string();
    for (char &ch : ext)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Rules out no extension and a lone dot; "song.WAV" arrives here as ".wav" and is looked up as
    // "wav".
    if (ext.size() > 1)
        return container_from_name(ext.substr(1));
    return std::nullopt;
}

const char *container_extension(Container c)
{
    switch (c) {
    case Container::wav: return "wav";
    case Container::aiff: return "aiff";
    case Container::raw: return "raw";
    }
    return "wav";
}

struct PcmWriter::Sink {
    Container container = Container::wav;
    PcmLayout layout{};
    std::string final_path; // empty for standard output
    std::string temp_path;  // removed unless committed
    int fd = -1;            // the temporary file, or standard output for raw
    int stdout_fd = -1;     // where a buffered standard-output result goes
    SNDFILE *sf = nullptr;

    std::unique_ptr<Chunk> filling;          // the caller's
    std::mutex lock;                         // guards the members below
    std::condition_variable changed;
    std::deque<std::unique_ptr<Chunk>> full; // waiting for the writer thread
    std::vector<std::unique_ptr<Chunk>> spare;
    size_t chunks = 0;                       // allocated so far
    bool closing = false;
    bool failed = false;
    int error = 0;
    std::thread thread;

    bool store(Chunk &c)
    {
        // sf_write_raw converts nothing, so the samples must already be in the container's byte
        // order. The chunk is changed in place, which is fine because it is emptied afterwards.
        if (container == Container::aiff)
            to_aiff(c.bytes.data(), c.used, layout.bits_per_sample);
        if (sf)
            return sf_write_raw(sf, c.bytes.data(), static_cast<sf_count_t>(c.used)) == static_cast<sf_count_t>(c.used);
        return write_all(fd, c.bytes.data(), c.used);
    }

    void run()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            // closing alone does not end the loop: whatever is still queued is taken first, and
            // the thread returns once the queue is empty.
            changed.wait(guard, [&] { return closing || !full.empty(); });
            if (full.empty())
                return;
            std::unique_ptr<Chunk> c = std::move(full.front());
            full.pop_front();
            // Storing happens without the lock, so the caller can go on queueing chunks during a
            // slow write.
            guard.unlock();
            // After a failure chunks are still taken and recycled but no longer written, so the
            // queue empties and drain can join.
            bool ok = failed ? false : store(*c);
            // Saved before locking again, which might change errno.
            int e = errno;
            guard.lock();
            if (!ok && !failed) {
                failed = true;
                error = e ? e : EIO;
            }
            c->used = 0;
            spare.push_back(std::move(c));
            changed.notify_all();
        }
    }

    // Hands the filled chunk over and returns one with room for bytes, waiting while the
    // queue is full. Null once the writer thread has failed.
    Chunk *rotate(size_t bytes)
    {
        std::unique_lock<std::mutex> guard(lock);
        if (filling && filling->used > 0) {
            full.push_back(std::move(filling));
            changed.notify_all();
        }
        // Chunks are allocated on demand up to four; from then on the caller waits until run
        // returns one. This is what holds back a decoder that outpaces the output.
        changed.wait(guard, [&] { return failed || !spare.empty() || chunks < CHUNKS_IN_FLIGHT; });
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
                full.push_back(std::move(filling));
            closing = true;
            changed.notify_all();
        }
        // Not joinable when create gave up before starting the thread, or when commit has already
        // drained and the destructor calls this again.
        if (thread.joinable())
            thread.join();
        return !failed;
    }

    // The thread must be joined before the file is closed under it. An empty temp_path means that
    // fd is the caller's standard output or already closed, so it is left alone.
    ~Sink()
    {
        drain();
        if (sf)
            sf_close(sf);
        if (!temp_path.empty()) {
            if (fd >= 0)
                ::close(fd);
            std::remove(temp_path.c_str());
        }
    }
};

std::unique_ptr<PcmWriter> PcmWriter::create(const std::string &path, Container container, const PcmLayout &layout,
                                             int stdout_fd, std::string &reason)
{
    std::unique_ptr<PcmWriter> w(new PcmWriter);
    w->sink = std::make_unique<Sink>();
    Sink &s = *w->sink;
    s.container = container;
    s.layout = layout;
    s.stdout_fd = stdout_fd;
    bool to_stdout = path == "-";
    s.final_path = to_stdout ? "" : path;
    if (to_stdout && container == Container::raw) {
        s.fd = stdout_fd; // raw needs no header: straight through, pipes included
    } else {
        // Containers rewrite their header at the end, which a pipe cannot take: build the file
        // beside the output (or in the temporary folder for standard output) and move it.
        fs::path dir = to_stdout ? fs::temp_directory_path() : fs::absolute(path).parent_path();
        std::string name = (dir / (to_stdout ? "mediaconv" : fs::path(path).filename().string())).string() +
                           ".part.XXXXXX";
        // mkstemp replaces the X's in place, so it needs a writable, terminated copy of the name.
        std::vector<char> temp(name.begin(), name.end());
        temp.push_back('\0');
        process_umask();
        s.fd = mkstemp(temp.data());
        if (s.fd < 0) {
            reason = "cannot write " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        // Set before libsndfile opens the file, so that a failure there still has the destructor
        // remove it.
        s.temp_path = temp.data();
        if (container != Container::raw) {
            SF_INFO info{};
            info.samplerate = layout.sample_rate;
            info.channels = layout.channels;
            info.format = sndfile_format(container, layout.bits_per_sample);
            // SF_FALSE keeps the descriptor open after sf_close; commit still needs it to copy the
            // file or set its mode.
            s.sf = sf_open_fd(s.fd, SFM_WRITE, &info, SF_FALSE);
            if (!s.sf) {
                reason = "cannot write " + path + ": " + sf_strerror(nullptr);
                return nullptr;
            }
        }
    }
    // The reference stays valid when w is moved, since the Sink lives on the heap.
    s.thread = std::thread([&s] { s.run(); });
    return w;
}

PcmWriter::~PcmWriter() = default;

uint8_t *PcmWriter::claim(size_t bytes)
{
    Chunk *c = sink->filling.get();
    // With 262,144 bytes of room and 262,000 used, a claim of 4,608 does not fit in the remaining
    // 144, so the chunk goes off as it is and a new one is started.
    if (!c || c->bytes.size() - c->used < bytes)
        c = sink->rotate(bytes);
    return c ? c->bytes.data() + c->used : nullptr;
}

void PcmWriter::advance(size_t bytes)
{
    // Needs a preceding claim that did not return null, since filling may be empty otherwise.
    sink->filling->used += bytes;
}

bool PcmWriter::commit(std::string &reason)
{
    Sink &s = *sink;
    bool ok = s.drain();
    int error = s.error;
    // sf_close completes the header, so it has to come before the copy or the rename. It runs even
    // after a failure, because it stands first in the condition.
    if (s.sf) {
        ok = sf_close(s.sf) == 0 && ok;
        s.sf = nullptr;
    }
    if (ok && !s.temp_path.empty()) {
        if (s.final_path.empty()) {
            ok = copy_fd(s.fd, s.stdout_fd);
        } else {
            // mkstemp creates the file for its owner only; this gives it the usual mode, 0644 with
            // a umask of 022.
            ok = fchmod(s.fd, 0666 & ~process_umask()) == 0 && ::close(s.fd) == 0;
            s.fd = -1;
            // Both names are in the same folder, so the rename replaces an existing output in one
            // step and readers never see half a file.
            ok = ok && std::rename(s.temp_path.c_str(), s.final_path.c_str()) == 0;
            if (ok)
                s.temp_path.clear();
        }
        if (!ok)
            error = errno;
    }
    if (!ok)
        reason = "cannot write " + (s.final_path.empty() ? std::string("standard output") : s.final_path) + ": " +
                 std::strerror(error ? error : EIO);
    // Destroying the sink removes the temporary file if it is still there: after a failure, or
    // after its copy went to standard output.
    sink.reset();
    return ok;
}
