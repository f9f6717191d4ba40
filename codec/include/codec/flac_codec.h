// The pass-through codec: packets already hold PCM, decoding copies them.
#pragma once

#include "host/avcodec.h"

constexpr int FLAC_CODEC_FRAME_SIZE = 4608;

int flac_codec_init(AVCodecContext *avctx);
// Refuses, writing nothing, a packet larger than the capacity passed in *outdata_size.
int flac_codec_decode(AVCodecContext *avctx, void *outdata, int *outdata_size, uint8_t *buf, int buf_size);
// Does nothing and returns 0; also what plugin_open hands back to the host.
int flac_codec_close(AVCodecContext *avctx);
