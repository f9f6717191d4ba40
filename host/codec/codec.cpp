/*
 * Holds the process's list of codecs and takes a codec context from open through decode to close.
 * The context's codec pointer is its state: open refuses a context where it is set, decode needs
 * it, and close clears it. Lookups walk the list in registration order.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/common/register_once.h"

#include "host/avcodec.h"

namespace {

// Written only while plugins register, before any file is opened.
std::vector<AVCodec *> &codecs()
{
    static std::vector<AVCodec *> list;
    return list;
}

void release_codec(AVCodecContext *ctx)
{
    // The codec allocates the coded frame; the framework releases it with the codec.
    host_free_frame(ctx->coded_frame);
    ctx->coded_frame = nullptr;
    std::free(ctx->priv_data);
    ctx->priv_data = nullptr;
    // Null again, so a second close returns 0 at once and the context can be opened anew.
    ctx->codec = nullptr;
}

} // namespace

int register_avcodec(AVCodec *codec)
{
    if (!codec)
        return HOST_ERROR_INVALID;
    auto &list = codecs();
    register_once(list, codec);
    return 0;
}

int host_codec_count(void)
{
    return static_cast<int>(codecs().size());
}

AVCodec *host_codec_at(int index)
{
    auto &list = codecs();
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        return nullptr;
    return list[static_cast<size_t>(index)];
}

AVCodec *host_find_decoder(CodecID id)
{
    // Names are unique in the list but ids need not be: the first record registered with a decode
    // function wins.
    for (AVCodec *c : codecs())
        if (c->id == id && c->decode)
            return c;
    return nullptr;
}

AVCodec *host_find_decoder_by_name(const char *name)
{
    if (!name)
        return nullptr;
    for (AVCodec *c : codecs())
        if (c->decode && c->name && std::strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}

AVFrame *avcodec_alloc_frame(void)
{
    return static_cast<AVFrame *>(std::calloc(1, sizeof(AVFrame)));
}

void host_free_frame(AVFrame *frame)
{
    std::free(frame);
}

int host_codec_open(AVCodecContext *ctx, AVCodec *codec)
{
    if (!ctx || !codec || ctx->codec)
        return HOST_ERROR_INVALID;
    if (codec->priv_data_size > 0) {
        ctx->priv_data = std::calloc(1, static_cast<size_t>(codec->priv_data_size));
        if (!ctx->priv_data)
            return HOST_ERROR_NOMEM;
    }
    ctx->codec = codec;
    // The private record and the codec pointer are in place before init runs. When init fails,
    // close is not called, so init itself has to let go of anything beyond the coded frame and the
    // private record.
    int ret = codec->init ? codec->init(ctx) : 0;
    if (ret < 0)
        release_codec(ctx);
    return ret;
}

int host_codec_decode_audio(AVCodecContext *ctx, void *out, int *out_size, const uint8_t *buf, int buf_size)
{
    if (!ctx || !ctx->codec || !ctx->codec->decode || !out_size || buf_size < 0)
        return HOST_ERROR_INVALID;
    return ctx->codec->decode(ctx, out, out_size, const_cast<uint8_t *>(buf), buf_size);
}

int host_codec_close(AVCodecContext *ctx)
{
    if (!ctx || !ctx->codec)
        return 0;
    // The codec's close still needs its private record, so it runs before the release, which
    // follows whatever close returns.
    int ret = ctx->codec->close ? ctx->codec->close(ctx) : 0;
    release_codec(ctx);
    return ret;
}
