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

namespace {

// A PCM container: its header goes out with the first samples, the samples as the container
// holds them, and on a file the header again with the real sizes at the end.
class PcmEncoder final : public Encoder {
public:
    PcmEncoder(const ContainerType &type, OutputFile &out, const HeaderInfo &info) : type(type), out(out), info(info) {}

    bool write(uint8_t *data, size_t n) override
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
        return true;
    }

    // The pad byte of an odd-sized data chunk, then, on a file, the header with the real sizes.
    bool finish() override
    {
        if (!begin_with(nullptr, 0))
            return false;
        if (type.pads_odd_data && (data_bytes & 1)) {
            const uint8_t zero = 0;
            if (!write_all(out.fd(), &zero, 1)) {
                errno_ = errno;
                return false;
            }
        }
        if (!out.seekable() || header_bytes == 0)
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
        if (pwrite(out.fd(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
            errno_ = errno ? errno : EIO;
            return false;
        }
        return true;
    }

    size_t head_bytes() const override { return header_bytes; }

    std::string reason() const override
    {
        if (!failure.empty())
            return failure;
        return "cannot write " + out.name() + ": " + std::strerror(errno_ ? errno_ : EIO);
    }

    int error() const override { return errno_; }

private:
    // The header goes out with the first samples in one write: a reader of a pipe then finds
    // both in its first read.
    bool begin_with(const uint8_t *data, size_t n)
    {
        if (begun)
            return write_data(data, n);
        begun = true;
        std::string why;
        if (!out.begin(why)) {
            failure = why;
            return false;
        }
        std::vector<uint8_t> header = type.header(info);
        header_bytes = header.size();
        if (out.fd() < 0)
            return true; // discarding
        iovec parts[2] = {{header.data(), header.size()}, {const_cast<uint8_t *>(data), n}};
        ssize_t w;
        do {
            w = ::writev(out.fd(), parts, n > 0 ? 2 : 1);
        } while (w < 0 && errno == EINTR);
        if (w < 0) {
            errno_ = errno;
            return false;
        }
        // What a short write left: of the header, then of the samples.
        auto done = static_cast<size_t>(w);
        if (done < header.size() && !write_all(out.fd(), header.data() + done, header.size() - done)) {
            errno_ = errno;
            return false;
        }
        done = done > header.size() ? done - header.size() : 0;
        return write_data(data + done, n - done);
    }

    bool write_data(const uint8_t *data, size_t n)
    {
        if (n > 0 && !write_all(out.fd(), data, n)) {
            errno_ = errno;
            return false;
        }
        return true;
    }

    const ContainerType &type;
    OutputFile &out;
    const HeaderInfo info;
    bool begun = false;
    size_t header_bytes = 0; // of the header written first
    uint64_t data_bytes = 0; // samples written after the header
    int errno_ = 0;
    std::string failure; // why, when not a write error
};

} // namespace

std::unique_ptr<Encoder> make_pcm_encoder(const ContainerType &type, OutputFile &out, const HeaderInfo &info, std::string &)
{
    return std::make_unique<PcmEncoder>(type, out, info);
}

struct PcmWriter::Sink {
    std::unique_ptr<OutputFile> out;
    std::unique_ptr<Encoder> encoder;
    std::function<void(uint64_t)> on_written;
    uint64_t consumed = 0; // bytes of PCM handed to the encoder
    ChunkPipe pipe;        // last: its thread stops before the rest goes

    Sink(std::unique_ptr<OutputFile> o, std::unique_ptr<Encoder> e, const WriterSettings &settings)
        : out(std::move(o)), encoder(std::move(e)), on_written(settings.on_written),
          pipe([this](uint8_t *data, size_t n) { return store(data, n); })
    {
    }

    // One chunk into the encoder, on the pipe's thread.
    bool store(uint8_t *data, size_t n)
    {
        if (!encoder->write(data, n))
            return false;
        consumed += n;
        if (on_written)
            on_written(consumed);
        return true;
    }
};

std::unique_ptr<PcmWriter> PcmWriter::open(const OutputTarget &target, Container container, const PcmLayout &layout,
                                            const Tags &tags, const Carried *carried, std::optional<uint64_t> data_bytes,
                                            const WriterSettings &settings, Failure &why)
{
    why = {ErrorClass::output, "", Shortage::none, std::nullopt};
    HeaderInfo info{layout, container->carries_tags ? tags : Tags{}, data_bytes, false, carried, settings.compression_level,
                    settings.bitrate, settings.vbr_quality, 0};
    // An Ogg serial from the file's own name (FNV-1a): the same output, the same bytes, wherever
    // it is written and however many workers write it.
    info.serial = 2166136261u;
    for (unsigned char c : target.path.substr(target.path.rfind('/') == std::string::npos ? 0 : target.path.rfind('/') + 1))
        info.serial = (info.serial ^ c) * 16777619u;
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
    std::unique_ptr<Encoder> encoder = container->make(*container, *out, info, why.message);
    if (!encoder)
        return nullptr;
    return std::unique_ptr<PcmWriter>(new PcmWriter(std::make_unique<Sink>(std::move(out), std::move(encoder), settings)));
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
    const bool ok = sink->pipe.drain() && sink->encoder->finish();
    if (!ok)
        reason = sink->encoder->reason();
    return ok;
}

bool PcmWriter::publish(std::string &reason)
{
    return sink->out->commit(sink->encoder->head_bytes(), reason);
}

bool PcmWriter::reader_gone() const
{
    return sink->encoder->error() == EPIPE;
}

std::string PcmWriter::note() const
{
    return sink->encoder->note();
}
