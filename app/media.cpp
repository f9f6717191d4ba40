#include "app/media.h"

#include <cmath>
#include <cstring>

#include "platform/codepage.h"

InputFile::~InputFile()
{
    if (codec)
        host_codec_close(codec);
    host_free_packet(&packet);
    host_close_input_file(ctx);
}

std::string open_error_reason(int code)
{
    switch (code) {
    // Where the host knows more than the framework's general text.
    case HOST_ERROR_FAILED: return "not a valid FLAC stream (metadata unreadable)";
    case HOST_ERROR_TOO_LARGE: return "file too large (2 GiB or more)";
    case HOST_ERROR_INVALID: return "not a regular file";
    case HOST_ERROR_NOT_FOUND:
    case HOST_ERROR_UNKNOWN_FORMAT:
    case HOST_ERROR_EOF: return host_error_string(code);
    default: break;
    }
    // Other failures to open are the system's: its own words say why.
    if (code < 0 && code > -4096)
        return std::strerror(-code);
    return host_error_string(code);
}

bool InputFile::open(const std::string &path, std::string &reason)
{
    int ret = host_open_input_file(&ctx, path.c_str());
    if (ret < 0) {
        reason = open_error_reason(ret);
        return false;
    }
    if (ctx->nb_streams < 1) {
        reason = "no stream";
        return false;
    }
    const AVCodecContext *c = ctx->streams[0]->codec;
    fmt.sample_rate = c->sample_rate;
    fmt.channels = c->channels;
    if (fmt.sample_rate <= 0 || fmt.channels <= 0) {
        reason = "no stream parameters (sample rate or channel count is 0)";
        return false;
    }
    fmt.bits_per_sample = ctx->bit_rate / (fmt.channels * fmt.sample_rate);
    if (ctx->duration > 0) {
        // The duration is truncated to whole microseconds: the count is its ceiling.
        __int128 scaled = static_cast<__int128>(ctx->duration) * fmt.sample_rate;
        fmt.total_samples = static_cast<int64_t>((scaled + AV_TIME_BASE - 1) / AV_TIME_BASE);
    }
    return true;
}

bool InputFile::open_codec(std::string &reason)
{
    AVCodecContext *c = ctx->streams[0]->codec;
    AVCodec *decoder = host_find_decoder(c->codec_id);
    if (!decoder) {
        reason = "no codec for the stream";
        return false;
    }
    if (host_codec_open(c, decoder) < 0) {
        reason = "the codec refused the stream";
        return false;
    }
    codec = c;
    return true;
}

bool InputFile::seek(int64_t timestamp)
{
    return host_seek_frame(ctx, 0, timestamp, 0) >= 0;
}

int InputFile::next_packet()
{
    int ret = host_read_packet(ctx, &packet);
    return ret == HOST_ERROR_EOF ? 0 : ret;
}

int InputFile::decode(uint8_t *out, int capacity)
{
    int produced = capacity;
    int ret = host_codec_decode_audio(codec, out, &produced, packet.data, packet.size);
    return ret < 0 ? ret : produced;
}

int64_t timestamp_of(double seconds)
{
    return static_cast<int64_t>(std::llround(seconds * static_cast<double>(STREAM_TIME_BASE)));
}

std::string tag_text(const char *field, size_t capacity)
{
    std::string narrow(field, strnlen(field, capacity));
    std::string out(narrow.size() * 4 + 1, '\0');
    int n = platform_narrow_to_utf8(narrow.c_str(), out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

OutputTags InputFile::tags() const
{
    OutputTags t;
    t.title = tag_text(ctx->title, sizeof ctx->title);
    t.artist = tag_text(ctx->author, sizeof ctx->author);
    t.album = tag_text(ctx->album, sizeof ctx->album);
    t.comment = tag_text(ctx->comment, sizeof ctx->comment);
    t.genre = tag_text(ctx->genre, sizeof ctx->genre);
    t.year = ctx->year;
    t.track = ctx->track;
    return t;
}

int64_t InputFile::sample_at(int64_t timestamp) const
{
    // The plugin's own steps for a seek, in the same double precision and order, so that the
    // host and the plugin agree on the sample, at exact halves too: the timestamp as a share of
    // the duration in microseconds, scaled by ten (the time base is 10 us), times the total.
    const double total = static_cast<double>(fmt.total_samples);
    const double duration = total / static_cast<double>(fmt.sample_rate);
    const double share = static_cast<double>(timestamp) / (duration * 1000000.0) * 10.0;
    return static_cast<int64_t>(std::floor(share * total + 0.5));
}
