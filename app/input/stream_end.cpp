// Where a stream's last frame ends in its file: what follows is no audio of it (junk, a tag, a
// second stream appended). The packets carry no byte position, so libFLAC, over a view of the
// file that stops where a second stream begins, seeks to the last sample and says where it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <FLAC/stream_decoder.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "input/input.h"

namespace {

// "fLaC" and the header of a STREAMINFO block (type 0, 34 bytes, last or not): a stream begins.
bool stream_start(const uint8_t *p)
{
    return std::memcmp(p, "fLaC", 4) == 0 && (p[4] & 0x7F) == 0 && p[5] == 0 && p[6] == 0 && p[7] == 34;
}

// The offset of a second stream's start after from, or size when there is none. Read in chunks
// through one buffer: the memory it takes stays small, whatever the file's size.
int64_t second_stream(int fd, int64_t from, int64_t size)
{
    constexpr size_t CHUNK = 1 << 20, MARK = 8;
    // Not zeroed: only what is read is looked at, and a short file touches only its own bytes.
    const std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[CHUNK + MARK]);
    if (!buf)
        return -1; // searched later, if memory allows, by the decode's own thread
    for (int64_t at = from; at < size; at += CHUNK) {
        const ssize_t n = pread(fd, buf.get(), CHUNK + MARK, at);
        if (n < static_cast<ssize_t>(MARK))
            break;
        const uint8_t *const begin = buf.get(), *const end = begin + n;
        for (const uint8_t *p = begin; (p = static_cast<const uint8_t *>(memmem(p, static_cast<size_t>(end - p), "fLaC", 4)));
             p++) {
            if (p - begin >= static_cast<ssize_t>(CHUNK))
                break; // the next chunk begins here
            if (end - p >= static_cast<ssize_t>(MARK) && stream_start(p))
                return at + (p - begin);
        }
    }
    return size;
}

struct View {
    int fd;
    int64_t end; // bytes past it are not part of the stream
    int64_t pos = 0;
};

FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder *, FLAC__byte buffer[], size_t *bytes, void *data)
{
    auto *v = static_cast<View *>(data);
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(*bytes), v->end - v->pos));
    const ssize_t n = want > 0 ? pread(v->fd, buffer, want, v->pos) : 0;
    if (n < 0) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = static_cast<size_t>(n);
    v->pos += n;
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus seek(const FLAC__StreamDecoder *, FLAC__uint64 offset, void *data)
{
    auto *v = static_cast<View *>(data);
    if (offset > static_cast<FLAC__uint64>(v->end))
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    v->pos = static_cast<int64_t>(offset);
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus tell(const FLAC__StreamDecoder *, FLAC__uint64 *offset, void *data)
{
    *offset = static_cast<FLAC__uint64>(static_cast<View *>(data)->pos);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus length(const FLAC__StreamDecoder *, FLAC__uint64 *len, void *data)
{
    *len = static_cast<FLAC__uint64>(static_cast<View *>(data)->end);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool eof(const FLAC__StreamDecoder *, void *data)
{
    auto *v = static_cast<View *>(data);
    return v->pos >= v->end;
}

FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder *, const FLAC__Frame *, const FLAC__int32 *const[], void *)
{
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void error(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *) {}

struct DecoderDeleter {
    void operator()(FLAC__StreamDecoder *d) const { FLAC__stream_decoder_delete(d); }
};

} // namespace

int64_t second_stream_offset(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    int64_t found = -1;
    if (fstat(fd, &st) == 0)
        found = second_stream(fd, 4, st.st_size); // past the first stream's own "fLaC"
    ::close(fd);
    return found;
}

std::optional<int64_t> bytes_after_stream(const std::string &path, int64_t samples, int64_t view_end)
{
    if (samples <= 0)
        return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        return std::nullopt;
    std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> d(FLAC__stream_decoder_new());
    View view{fd, st.st_size};
    if (!d || FLAC__stream_decoder_init_stream(d.get(), read, seek, tell, length, eof, write, nullptr, error, &view) !=
                  FLAC__STREAM_DECODER_INIT_STATUS_OK ||
        !FLAC__stream_decoder_process_until_end_of_metadata(d.get()))
        return std::nullopt;
    FLAC__uint64 audio = 0;
    FLAC__stream_decoder_get_decode_position(d.get(), &audio);
    // Only this stream's frames: a seek must not land in one appended after it.
    view.end = view_end >= 0 ? view_end : second_stream(fd, static_cast<int64_t>(audio), st.st_size);
    if (view.end < 0)
        return std::nullopt; // no memory to search with
    FLAC__uint64 end = 0;
    if (!FLAC__stream_decoder_seek_absolute(d.get(), static_cast<FLAC__uint64>(samples - 1)) ||
        !FLAC__stream_decoder_get_decode_position(d.get(), &end))
        return std::nullopt;
    return st.st_size - static_cast<int64_t>(end);
}
