/* The framework's codec side: codec records, codec contexts, frames, and the codec registry. */
#ifndef HOST_AVCODEC_H
#define HOST_AVCODEC_H

#include <stdint.h>

#include "host/error.h"
#include "host/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CODEC_TYPE_UNKNOWN (-1)
#define CODEC_TYPE_AUDIO 1

/* Codec identifiers are 32-bit patterns; plugins may bring private ones. */
typedef uint32_t CodecID;

typedef struct AVFrame {
    int key_frame;
    int64_t pts;
} AVFrame;

struct AVCodec;

typedef struct AVCodecContext {
    int codec_type;
    CodecID codec_id;
    char codec_name[32];
    int sample_rate;
    int channels;
    int frame_size;
    int block_align;
    int bit_rate;
    AVFrame *coded_frame;
    const struct AVCodec *codec; /* set by host_codec_open */
    void *priv_data;             /* the codec's private record, priv_data_size bytes */
} AVCodecContext;

typedef struct AVCodec {
    const char *name;
    int type;
    CodecID id;
    int priv_data_size;
    int (*init)(AVCodecContext *);
    int (*encode)(AVCodecContext *, uint8_t *buf, int buf_size, void *data);
    int (*close)(AVCodecContext *);
    /* *outdata_size holds the output capacity on entry and the bytes produced on return. */
    int (*decode)(AVCodecContext *, void *outdata, int *outdata_size, uint8_t *buf, int buf_size);
    int capabilities;
    void (*flush)(AVCodecContext *);
    const int *supported_samplerates;
    const void *reserved;
    struct AVCodec *next;
} AVCodec;

/* Registration happens before any file is opened; a record registered twice, or a second
   record under a name already registered, is kept once. */
HOST_API int register_avcodec(AVCodec *codec);
HOST_API int host_codec_count(void);
HOST_API AVCodec *host_codec_at(int index);
HOST_API AVCodec *host_find_decoder(CodecID id);
HOST_API AVCodec *host_find_decoder_by_name(const char *name);

HOST_API AVFrame *avcodec_alloc_frame(void);
HOST_API void host_free_frame(AVFrame *frame);

/* Opens ctx with codec: allocates its private record and calls init. 0 or negative. */
HOST_API int host_codec_open(AVCodecContext *ctx, AVCodec *codec);
/* *out_size: capacity of out on entry, bytes written on return. Returns bytes consumed or negative. */
HOST_API int host_codec_decode_audio(AVCodecContext *ctx, void *out, int *out_size,
                                     const uint8_t *buf, int buf_size);
/* Calls the codec's close, then frees the coded frame and the private record. */
HOST_API int host_codec_close(AVCodecContext *ctx);

#ifdef __cplusplus
}
#endif

#endif
