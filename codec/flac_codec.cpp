/*
 * Passes packets that already hold PCM through a codec interface: init fills in the context,
 * decode copies one packet per call, and close has nothing to release.
 */
#include "codec/flac_codec.h"

#include <cstring>

int flac_codec_init(AVCodecContext *avctx)
{
    avctx->frame_size = FLAC_CODEC_FRAME_SIZE;
    // The bytes of one sample frame of 16-bit PCM, whatever the stream's width.
    avctx->block_align = 2 * avctx->channels;
    avctx->coded_frame = avcodec_alloc_frame();
    if (!avctx->coded_frame)
        return HOST_ERROR_NOMEM;
    avctx->coded_frame->key_frame = 1;
    return 0;
}

int flac_codec_decode(AVCodecContext *, void *outdata, int *outdata_size, uint8_t *buf, int buf_size)
{
    if (buf_size < 0 || buf_size > *outdata_size) {
        *outdata_size = 0;
        return HOST_ERROR_FAILED;
    }
    // An empty packet may come with a null pointer, which memcpy does not allow even for zero
    // bytes.
    if (buf_size > 0)
        std::memcpy(outdata, buf, static_cast<size_t>(buf_size));
    *outdata_size = buf_size;
    return buf_size;
}

int flac_codec_close(AVCodecContext *)
{
    return 0;
}
