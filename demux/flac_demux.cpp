#include "demux/flac_demux.h"

#include <cmath>
#include <cstring>
#include <new>

#include "decoder/flac_decoder.h"
#include "decoder/host_byte_stream.h"
#include "ids/codec_id.h"

namespace {

constexpr int PROBE_MIN_BYTES = 1024;
constexpr double TWO_POW_63 = 9223372036854775808.0;

// Frees what an open built, so a later close finds nothing to free twice.
void release(FlacDemuxContext *c)
{
    // A decoder libFLAC could not create (no memory) has nothing to finish.
    if (c->decoder && c->decoder->is_valid())
        c->decoder->finish();
    delete c->decoder;
    c->decoder = nullptr;
    delete c->byte_stream;
    c->byte_stream = nullptr;
}

int open_decoder(AVFormatContext *s, FlacDemuxContext *c)
{
    if (host_handle_size(host_io_handle(&s->pb)) > INT32_MAX)
        return HOST_ERROR_TOO_LARGE; // positions inside the decoder are 32-bit
    try {
        c->byte_stream = new HostByteStream(&s->pb);
        c->decoder = new FlacDecoder(c->byte_stream);
    } catch (const std::bad_alloc &) {
        return HOST_ERROR_NOMEM;
    }
    c->decoder->format_context = s;
    return c->decoder->prepare() ? 0 : HOST_ERROR_FAILED;
}

void describe_stream(AVFormatContext *s, AVStream *st, const FlacDecoder &d)
{
    AVCodecContext *codec = st->codec;
    codec->codec_type = CODEC_TYPE_AUDIO;
    codec->codec_id = CODEC_ID_FLAC_DECORE;
    st->need_parsing = 1;
    std::memcpy(codec->codec_name, "flac", 4);
    codec->channels = static_cast<int>(d.channels);
    codec->sample_rate = static_cast<int>(d.sample_rate);
    st->start_time = 0;
    st->id = 1;
    double microseconds = d.duration * 1000000.0;
    // A zero sample rate leaves no finite duration to give.
    s->duration = std::isfinite(microseconds) && std::fabs(microseconds) < TWO_POW_63
                      ? static_cast<int64_t>(microseconds)
                      : 0;
    s->bit_rate = static_cast<int>(d.bits_per_sample * static_cast<uint32_t>(codec->channels) *
                                   static_cast<uint32_t>(codec->sample_rate));
}

} // namespace

int flac_probe(AVProbeData *pd)
{
    if (pd->buf_size <= PROBE_MIN_BYTES)
        return 0;
    return std::memcmp(pd->buf, "fLaC", 4) == 0 ? AVPROBE_SCORE_MAX : 0;
}

int flac_read_header(AVFormatContext *s, AVFormatParameters *)
{
    auto *c = static_cast<FlacDemuxContext *>(s->priv_data);
    c->first_packet = 1;
    c->pending_block = 0;
    int ret = open_decoder(s, c);
    if (ret < 0) {
        release(c);
        return ret;
    }
    AVStream *st = av_new_stream(s, 0);
    if (!st) {
        release(c);
        return HOST_ERROR_NOMEM;
    }
    describe_stream(s, st, *c->decoder);
    return 0;
}

int flac_read_packet(AVFormatContext *s, AVPacket *pkt)
{
    auto *c = static_cast<FlacDemuxContext *>(s->priv_data);
    FlacDecoder *d = c->decoder;
    if (!d)
        return HOST_ERROR_FAILED;
    if (c->first_packet)
        c->first_packet = 0;
    else
        d->quiet = true;
    if (!c->pending_block) {
        // Every frame there is is audio, also past the stated total; once that total has been
        // delivered, bytes that do not decode (a trailing tag, junk) end the stream cleanly.
        switch (d->decode_block()) {
        case FlacDecoder::BlockStatus::ready: break;
        case FlacDecoder::BlockStatus::ended: return HOST_ERROR_EOF;
        case FlacDecoder::BlockStatus::failed: return HOST_ERROR_FAILED;
        }
    }
    if (host_new_packet(pkt, static_cast<int>(d->pcm_bytes)) < 0)
        return HOST_ERROR_IO;
    c->pending_block = 0;
    pkt->size = static_cast<int>(d->pcm_bytes);
    std::memcpy(pkt->data, d->pcm_buffer.get(), d->pcm_bytes);
    return pkt->size;
}

int flac_read_close(AVFormatContext *s)
{
    auto *c = static_cast<FlacDemuxContext *>(s->priv_data);
    if (c)
        release(c);
    return 0;
}

uint64_t flac_seek_target(int64_t timestamp, double duration, uint64_t total_samples)
{
    double a = static_cast<double>(timestamp) / (duration * 1000000.0);
    double b = a * 10.0;
    double target = std::floor(b * static_cast<double>(total_samples) + 0.5);
    if (!(target >= 0 && target < TWO_POW_63))
        return 0;
    auto sample = static_cast<uint64_t>(target);
    return sample < total_samples ? sample : 0;
}

int flac_read_seek(AVFormatContext *s, int, int64_t timestamp, int)
{
    auto *c = static_cast<FlacDemuxContext *>(s->priv_data);
    FlacDecoder *d = c->decoder;
    if (!d)
        return HOST_ERROR_FAILED;
    d->quiet = false;
    // The block from the target on is the next packet: the original skipped it and went on from
    // the next block, so a seek landed up to a block late.
    const FlacDecoder::BlockStatus r = d->seek_block(flac_seek_target(timestamp, d->duration, d->total_samples));
    c->pending_block = r == FlacDecoder::BlockStatus::ready;
    s->streams[0]->cur_dts = timestamp;
    // The original said nothing of a failed seek, and packets then came from wherever libFLAC
    // stood: a caller must know that they do not start at the timestamp.
    return r == FlacDecoder::BlockStatus::failed ? HOST_ERROR_FAILED : 0;
}

int64_t flac_read_timestamp(AVFormatContext *s, int, int64_t *pos, int64_t)
{
    auto *c = static_cast<FlacDemuxContext *>(s->priv_data);
    if (!c->decoder || !pos)
        return 0;
    uint32_t r = c->decoder->get_sample_rate();
    uint32_t n = c->decoder->get_channels();
    auto rn = static_cast<int64_t>(static_cast<uint32_t>(r * n));
    // No frame decoded yet: no rate to divide by.
    if (r == 0 || rn == 0)
        return 0;
    int64_t q = *pos / rn;
    double microseconds = static_cast<double>(q) / static_cast<double>(r) * 1000000.0;
    if (!(std::fabs(microseconds) < TWO_POW_63))
        return 0;
    return static_cast<int64_t>(microseconds);
}
