/*
 * Opens a media file, picks its input format by content, and passes packet reads and seeks on to
 * that format. Opening goes through byte I/O, probing, the format's private record and
 * read_header; a failure at any step frees everything and leaves the caller's pointer null. The
 * context owns its streams, their codec contexts, the private record and the file.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "host/avformat.h"

namespace {

void free_streams(AVFormatContext *ctx)
{
    for (int i = 0; i < ctx->nb_streams; i++) {
        AVStream *st = ctx->streams[i];
        if (st->codec) {
            host_codec_close(st->codec); // a codec still open goes with its stream
            std::free(st->codec);
        }
        std::free(st);
        ctx->streams[i] = nullptr;
    }
    ctx->nb_streams = 0;
}

// Call this only after host_io_open has run: in a merely zeroed context the descriptor is 0, which
// host_io_close would close.
void free_context(AVFormatContext *ctx)
{
    free_streams(ctx);
    std::free(ctx->priv_data);
    host_io_close(&ctx->pb);
    std::free(ctx);
}

} // namespace

AVInputFormat *host_probe_descriptor(int fd, const char *filename)
{
    unsigned char head[HOST_PROBE_SIZE];
    // The offset must stay at 0, where the byte reader's still empty buffer expects the descriptor
    // to be.
    ssize_t n = pread(fd, head, sizeof head, 0);
    if (n <= 0)
        return nullptr;
    const int skip = host_id3v2_size(head, static_cast<int>(n));
    if (skip > 0) {
        // The tag may be far longer than head, as its size comes from the first ten bytes alone. A
        // file that ends within the tag has no format.
        n = pread(fd, head, sizeof head, skip);
        if (n <= 0)
            return nullptr;
    }
    char no_name[] = "";
    AVProbeData pd{filename ? filename : no_name, head, static_cast<int>(n)};
    return host_probe_input_format(&pd);
}

int host_open_input_file(AVFormatContext **out, const char *filename)
{
    *out = nullptr;
    auto *ctx = static_cast<AVFormatContext *>(std::calloc(1, sizeof(AVFormatContext)));
    if (!ctx)
        return HOST_ERROR_NOMEM;
    // Copies at most 1023 bytes; the zero from calloc ends the string. A longer name is cut here,
    // while the open below uses it whole.
    std::strncpy(ctx->filename, filename, sizeof ctx->filename - 1);
    int ret = host_io_open(&ctx->pb, filename);
    if (ret < 0) {
        free_context(ctx);
        return ret;
    }
    const AVInputFormat *fmt = host_probe_descriptor(ctx->pb.handle.fd, ctx->filename);
    if (!fmt) {
        free_context(ctx);
        return HOST_ERROR_UNKNOWN_FORMAT;
    }
    ctx->iformat = fmt;
    if (fmt->priv_data_size > 0) {
        ctx->priv_data = std::calloc(1, static_cast<size_t>(fmt->priv_data_size));
        if (!ctx->priv_data) {
            free_context(ctx);
            return HOST_ERROR_NOMEM;
        }
    }
    AVFormatParameters params{};
    ret = fmt->read_header ? fmt->read_header(ctx, &params) : HOST_ERROR_INVALID;
    if (ret < 0) {
        // Runs even though read_header failed, so a format's read_close must cope with a partly
        // filled private record.
        if (fmt->read_close)
            fmt->read_close(ctx);
        free_context(ctx);
        return ret;
    }
    *out = ctx;
    return 0;
}

int host_read_packet(AVFormatContext *ctx, AVPacket *pkt)
{
    if (!ctx || !pkt || !ctx->iformat->read_packet)
        return HOST_ERROR_INVALID;
    return ctx->iformat->read_packet(ctx, pkt);
}

int host_seek_frame(AVFormatContext *ctx, int stream_index, int64_t timestamp, int flags)
{
    if (!ctx || !ctx->iformat->read_seek)
        return HOST_ERROR_INVALID;
    return ctx->iformat->read_seek(ctx, stream_index, timestamp, flags);
}

void host_close_input_file(AVFormatContext *ctx)
{
    if (!ctx)
        return;
    // The format closes first, while its streams, private record and file still exist.
    if (ctx->iformat && ctx->iformat->read_close)
        ctx->iformat->read_close(ctx);
    free_context(ctx);
}

AVStream *av_new_stream(AVFormatContext *ctx, int id)
{
    if (!ctx || ctx->nb_streams >= MAX_STREAMS)
        return nullptr;
    auto *st = static_cast<AVStream *>(std::calloc(1, sizeof(AVStream)));
    auto *codec = static_cast<AVCodecContext *>(std::calloc(1, sizeof(AVCodecContext)));
    // Either allocation may have failed alone; free accepts the null one.
    if (!st || !codec) {
        std::free(st);
        std::free(codec);
        return nullptr;
    }
    codec->codec_type = CODEC_TYPE_UNKNOWN;
    st->codec = codec;
    st->index = ctx->nb_streams;
    st->id = id;
    // One tick is ten microseconds unless the format sets another base.
    st->time_base = AVRational{1, 100000};
    st->start_time = INT64_MIN;
    st->duration = INT64_MIN;
    st->cur_dts = 0;
    ctx->streams[ctx->nb_streams++] = st;
    return st;
}

int host_new_packet(AVPacket *pkt, int size)
{
    if (!pkt || size < 0)
        return HOST_ERROR_INVALID;
    // A packet must start zeroed, since data goes to realloc. With capacity 4000, a size of 1000
    // reuses the buffer, while 5000 allocates 5001 bytes and records 5000.
    if (!pkt->data || pkt->capacity < size) {
        // One spare byte keeps an empty payload non-null.
        auto *data = static_cast<uint8_t *>(std::realloc(pkt->data, static_cast<size_t>(size) + 1));
        // The old buffer and its fields are untouched, so the packet can still be freed.
        if (!data)
            return HOST_ERROR_NOMEM;
        pkt->data = data;
        pkt->capacity = size;
    }
    pkt->size = size;
    // A reused packet must not keep the stream, times or flags of the one before.
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = INT64_MIN;
    pkt->flags = 0;
    return 0;
}

void host_free_packet(AVPacket *pkt)
{
    if (!pkt)
        return;
    std::free(pkt->data);
    // Zeroed, the packet can be filled again, and freeing it twice does no harm.
    std::memset(pkt, 0, sizeof *pkt);
}

const char *host_error_string(int code)
{
    switch (code) {
    case 0: return "success";
    case HOST_ERROR_NOT_FOUND: return "not found";
    case HOST_ERROR_IO: return "input/output error";
    case HOST_ERROR_NOMEM: return "out of memory";
    case HOST_ERROR_INVALID: return "invalid argument";
    case HOST_ERROR_EOF: return "end of stream";
    case HOST_ERROR_UNKNOWN_FORMAT: return "not a recognised format";
    case HOST_ERROR_ACCESS: return "permission denied";
    case HOST_ERROR_TOO_LARGE: return "file too large";
    // Other negative codes, such as a plugin's own or further errno values, share one text.
    default: return code < 0 ? "cannot be read" : "unknown";
    }
}
