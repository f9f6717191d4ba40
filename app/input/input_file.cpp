#include <cmath>
#include <cstring>

#include "host/avcodec.h"
#include "host/avformat.h"
#include "input/input.h"
#include "open_error.h"
#include "platform/codepage.h"
#include "plugin_conventions.h"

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

bool open_failure(int code, Failure &why)
{
    why.message = open_error_reason(code);
    // What the file holds decides these; the rest are the system's.
    const bool content = code == HOST_ERROR_FAILED || code == HOST_ERROR_UNKNOWN_FORMAT || code == HOST_ERROR_EOF;
    why.kind = content ? ErrorClass::format : ErrorClass::open;
    why.shortage = code < 0 && code > -4096 ? shortage_of(-code) : Shortage::none;
    return false;
}

bool system_failure(int error, Failure &why, const std::string &prefix)
{
    why.message = prefix.empty() ? open_error_reason(-error) : prefix + std::strerror(error);
    why.kind = ErrorClass::open;
    why.shortage = shortage_of(error);
    return false;
}

namespace {

bool format_failure(const char *message, Failure &why)
{
    why = {ErrorClass::format, message, Shortage::none, std::nullopt};
    return false;
}

// Text of a tag field (capacity bytes, not always terminated) in the active code page, as UTF-8.
std::string tag_text(const char *field, size_t capacity)
{
    std::string narrow(field, strnlen(field, capacity));
    std::string out(narrow.size() * 4 + 1, '\0');
    int n = platform_narrow_to_utf8(narrow.c_str(), out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

int64_t timestamp_of(double seconds)
{
    return static_cast<int64_t>(std::llround(seconds * static_cast<double>(STREAM_TIME_BASE)));
}

} // namespace

InputFile::~InputFile()
{
    close();
    delete packet;
}

void InputFile::close()
{
    if (codec)
        host_codec_close(codec);
    codec = nullptr;
    if (packet)
        host_free_packet(packet);
    host_close_input_file(ctx);
    ctx = nullptr;
}

bool InputFile::open(const std::string &path, Failure &why)
{
    path_ = path;
    if (!packet)
        packet = new AVPacket{};
    int ret = host_open_input_file(&ctx, path.c_str());
    if (ret < 0)
        return open_failure(ret, why);
    if (ctx->nb_streams < 1)
        return format_failure("no stream", why);
    const AVCodecContext *c = ctx->streams[0]->codec;
    fmt.sample_rate = c->sample_rate;
    fmt.channels = c->channels;
    if (fmt.sample_rate <= 0 || fmt.channels <= 0)
        return format_failure("no stream parameters (sample rate or channel count is 0)", why);
    fmt.bits_per_sample = ctx->bit_rate / (fmt.channels * fmt.sample_rate);
    if (ctx->duration > 0)
        fmt.total_samples = total_from_duration(ctx->duration, fmt.sample_rate);
    at_start = true;
    drop_bytes = 0;
    return true;
}

bool InputFile::open_codec(Failure &why)
{
    AVCodecContext *c = ctx->streams[0]->codec;
    AVCodec *decoder = host_find_decoder(c->codec_id);
    if (!decoder)
        return format_failure("no codec for the stream", why);
    if (host_codec_open(c, decoder) < 0)
        return format_failure("the codec refused the stream", why);
    codec = c;
    return true;
}

Tags InputFile::tags() const
{
    Tags t;
    t.title = tag_text(ctx->title, sizeof ctx->title);
    t.artist = tag_text(ctx->author, sizeof ctx->author);
    t.album = tag_text(ctx->album, sizeof ctx->album);
    t.comment = tag_text(ctx->comment, sizeof ctx->comment);
    t.genre = tag_text(ctx->genre, sizeof ctx->genre);
    t.year = ctx->year;
    t.track = ctx->track;
    return t;
}

Description InputFile::description() const
{
    const AVStream &st = *ctx->streams[0];
    const AVCodecContext &c = *st.codec;
    Description d;
    d.format = ctx->iformat->name;
    d.format_long_name = ctx->iformat->long_name ? ctx->iformat->long_name : "";
    d.duration_us = ctx->duration > 0 ? ctx->duration : -1;
    d.bit_rate = ctx->bit_rate;
    d.stream_index = st.index;
    d.stream_id = st.id;
    d.codec_name = std::string(c.codec_name, strnlen(c.codec_name, sizeof c.codec_name));
    d.codec_id = c.codec_id;
    return d;
}

int64_t InputFile::sample_at_seconds(double seconds) const
{
    const int64_t t = timestamp_of(seconds);
    if (fmt.total_samples >= 0)
        return seek_landing(t, fmt.total_samples, fmt.sample_rate);
    // Without a stated total there is no seek, so no plugin rule to follow.
    return static_cast<int64_t>(std::floor(static_cast<double>(t) * fmt.sample_rate / STREAM_TIME_BASE + 0.5));
}

int64_t InputFile::packet_bytes_bound() const
{
    return LARGEST_BLOCK_SAMPLES * fmt.frame_bytes();
}

bool InputFile::seek_timestamp(int64_t timestamp)
{
    return host_seek_frame(ctx, 0, timestamp, 0) >= 0;
}

bool InputFile::restart()
{
    if (at_start)
        return true;
    const std::string path = path_;
    close();
    Failure ignored;
    return open(path, ignored) && open_codec(ignored);
}

bool InputFile::seek_to_sample(int64_t sample, bool fall_back)
{
    drop_bytes = 0;
    sought.reset();
    const int64_t total = fmt.total_samples;
    // The start is had by opening again: no seek to trust.
    if (sample == 0)
        return restart();
    // A seek past the stated total lands on sample 0 by the plugin's rule: never ask for one.
    if (total > 0 && sample < total) {
        // The largest timestamp that does not pass the sample: at high rates one step of the
        // time base spans several samples, and the lead up to the sample is dropped.
        int64_t t = static_cast<int64_t>(static_cast<__int128>(sample) * STREAM_TIME_BASE / fmt.sample_rate);
        while (t > 0 && seek_landing(t, total, fmt.sample_rate) > sample)
            t--;
        while (seek_landing(t + 1, total, fmt.sample_rate) <= sample)
            t++;
        at_start = false; // a seek moves the decoder, whether it lands or not
        if (seek_timestamp(t)) {
            drop_bytes = (sample - seek_landing(t, total, fmt.sample_rate)) * fmt.frame_bytes();
            // A stream that ends or fails right after a seek inside it was sent astray.
            sought = fall_back ? std::optional<int64_t>(sample) : std::nullopt;
            return true;
        }
    }
    return fall_back && decode_to(sample);
}

bool InputFile::decode_to(int64_t sample)
{
    sought.reset();
    if (!restart())
        return false;
    // Decoded from the start, every sample before the one asked for is dropped.
    drop_bytes = sample * fmt.frame_bytes();
    return true;
}

bool packet_short_of_memory(int code)
{
    return code == PACKET_PAYLOAD_FAILED || code == HOST_ERROR_NOMEM;
}

int InputFile::next_packet()
{
    at_start = false;
    int ret = host_read_packet(ctx, packet);
    if ((ret <= 0 || ret == HOST_ERROR_EOF) && sought) {
        if (!decode_to(*sought))
            return HOST_ERROR_FAILED; // not even the start could be had again: no clean end
        at_start = false;
        ret = host_read_packet(ctx, packet);
    }
    sought.reset();
    return ret == HOST_ERROR_EOF ? 0 : ret;
}

int InputFile::decode(uint8_t *out, int capacity)
{
    int produced = capacity;
    int ret = host_codec_decode_audio(codec, out, &produced, packet->data, packet->size);
    if (ret < 0)
        return ret;
    if (drop_bytes > 0) {
        const int n = static_cast<int>(std::min<int64_t>(drop_bytes, produced));
        std::memmove(out, out + n, static_cast<size_t>(produced - n));
        drop_bytes -= n;
        produced -= n;
    }
    return produced;
}
