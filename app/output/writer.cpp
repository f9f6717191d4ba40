#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "chunk_pipe.h"
#include "common/fd.h"
#include "containers.h"
#include "output/output.h"
#include "output_file.h"

namespace {

bool write_all(int fd, const uint8_t *data, size_t n)
{
    return fd < 0 || write_fully(fd, data, n); // -1: discarding
}

} // namespace

struct PcmWriter::Sink {
    std::unique_ptr<OutputFile> out;
    const ContainerType &type;
    HeaderInfo info;
    std::function<void(uint64_t)> on_written;
    size_t header_bytes = 0; // written so far: 0 until the first data
    uint64_t data_bytes = 0; // samples written after the header
    // Set on the pipe's thread, read after it drained.
    int error = 0;       // errno of a failed write
    std::string failure; // why, when not a write error
    ChunkPipe pipe;      // last: its thread stops before the rest goes

    Sink(std::unique_ptr<OutputFile> o, const ContainerType &type, const HeaderInfo &s, const WriterSettings &settings)
        : out(std::move(o)), type(type), info(s), on_written(settings.on_written),
          pipe([this](uint8_t *data, size_t n) { return store(data, n); })
    {
    }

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

    // One chunk out, on the pipe's thread.
    bool store(uint8_t *data, size_t n)
    {
        // Frames may hold more than the stated total.
        std::string refusal = type.refusal(info, data_bytes + n);
        if (!refusal.empty()) {
            failure = std::move(refusal);
            return false;
        }
        type.transform(data, n, info.layout.bits_per_sample);
        if (!begin_with(data, n))
            return false;
        data_bytes += n;
        if (on_written)
            on_written(data_bytes);
        return true;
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
                                            const WriterSettings &settings, Failure &why)
{
    why = {ErrorClass::output, "", Shortage::none, std::nullopt};
    HeaderInfo info{layout, container->carries_tags ? tags : Tags{}, data_bytes, false};
    if (data_bytes) {
        why.message = container->refusal(info, *data_bytes);
        if (!why.message.empty())
            return nullptr;
    }
    int error = 0;
    std::unique_ptr<OutputFile> out = OutputFile::prepare(target, settings.force, settings.stdout_fd, why.message, error);
    if (!out) {
        why.shortage = shortage_of(error);
        return nullptr;
    }
    info.reserve = container->reserves_room && !data_bytes && out->seekable();
    std::unique_ptr<PcmWriter> writer(
        new PcmWriter(std::make_unique<Sink>(std::move(out), *container, info, settings)));
    return writer;
}

PcmWriter::PcmWriter(std::unique_ptr<Sink> s) : sink(std::move(s)) {}

PcmWriter::~PcmWriter()
{
    sink->pipe.drain();
}

uint8_t *PcmWriter::claim(size_t bytes)
{
    return sink->pipe.claim(bytes);
}

void PcmWriter::advance(size_t bytes)
{
    sink->pipe.advance(bytes);
}

bool PcmWriter::finish(std::string &reason)
{
    // Its buffers go with the drain, while it waits to be put in place.
    const bool ok = sink->pipe.drain() && sink->finish();
    if (!ok)
        reason = sink->reason();
    return ok;
}

bool PcmWriter::publish(std::string &reason)
{
    return sink->out->commit(sink->header_bytes, reason);
}

bool PcmWriter::reader_gone() const
{
    return sink->error == EPIPE;
}
