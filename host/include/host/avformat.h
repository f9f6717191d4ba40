/* The framework's format side: input formats, format contexts, streams, packets and byte I/O. */
#ifndef HOST_AVFORMAT_H
#define HOST_AVFORMAT_H

#include <stdint.h>
#include <stdio.h> /* SEEK_SET, SEEK_CUR, SEEK_END */

#include "host/avcodec.h"
#include "host/error.h"
#include "host/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AV_TIME_BASE 1000000
#define AVPROBE_SCORE_MAX 100
#define HOST_PROBE_SIZE 2048
#define MAX_STREAMS 20


typedef struct AVRational {
    int num;
    int den;
} AVRational;

typedef struct AVProbeData {
    const char *filename;
    unsigned char *buf;
    int buf_size;
} AVProbeData;

/* The file under a byte context. */
typedef struct HostHandle {
    int fd;
    int64_t size; /* taken when the file was opened */
} HostHandle;

/* Buffered reader over a file. Plugins treat it as opaque and pass its address on. */
typedef struct ByteIOContext {
    HostHandle handle;
    unsigned char *buffer;
    int buffer_size;
    int buf_pos;      /* next byte to hand out */
    int buf_len;      /* valid bytes in buffer */
    int64_t buf_base; /* file position of buffer[0] */
    int released;     /* the plugin has let go of it */
    int error;        /* the last read failed */
} ByteIOContext;

typedef struct AVStream {
    int index;
    int id;
    AVCodecContext *codec;
    AVRational time_base;
    int64_t start_time;
    int64_t duration;
    int64_t cur_dts;
    int need_parsing;
} AVStream;

typedef struct AVPacket {
    uint8_t *data;
    int size;
    int stream_index;
    int64_t pts;
    int64_t dts;
    int flags;
    int capacity; /* bytes allocated behind data: reused by the next host_new_packet */
} AVPacket;

typedef struct AVFormatParameters {
    int sample_rate;
    int channels;
} AVFormatParameters;

struct AVInputFormat;

typedef struct AVFormatContext {
    const struct AVInputFormat *iformat;
    void *priv_data;
    ByteIOContext pb;
    int nb_streams;
    AVStream *streams[MAX_STREAMS];
    char filename[1024];
    int64_t start_time;
    int64_t duration; /* microseconds */
    int bit_rate;
    char title[512];
    char author[512];
    char album[512];
    char comment[512];
    char genre[32];
    int year;
    int track;
} AVFormatContext;

typedef struct AVInputFormat {
    const char *name;
    const char *long_name;
    int priv_data_size;
    int (*read_probe)(AVProbeData *);
    int (*read_header)(AVFormatContext *, AVFormatParameters *);
    int (*read_packet)(AVFormatContext *, AVPacket *);
    int (*read_close)(AVFormatContext *);
    int (*read_seek)(AVFormatContext *, int stream_index, int64_t timestamp, int flags);
    int64_t (*read_timestamp)(AVFormatContext *, int stream_index, int64_t *pos, int64_t pos_limit);
    int flags;
    const char *extensions;
    int value;
    int (*read_play)(AVFormatContext *);
    int (*read_pause)(AVFormatContext *);
    const void *codec_tag;
    struct AVInputFormat *next;
} AVInputFormat;

/* Registry. Registration happens before any file is opened; a record registered twice, or a
   second record under a name already registered, is kept once. */
HOST_API int host_register_input_format(AVInputFormat *format);
HOST_API int host_input_format_count(void);
HOST_API AVInputFormat *host_input_format_at(int index);
HOST_API AVInputFormat *host_find_input_format(const char *name);
/* The registered format with the highest nonzero score for pd, or null. */
HOST_API AVInputFormat *host_probe_input_format(AVProbeData *pd);
/* Bytes of a leading ID3v2 tag in buf (header, body and footer), 0 when there is none. */
HOST_API int host_id3v2_size(const unsigned char *buf, int buf_size);
/* Probes the file open on fd as opening it would: the HOST_PROBE_SIZE bytes after any leading
   ID3v2 tag, offered to every format. Reads with pread: the descriptor's offset stays. */
HOST_API AVInputFormat *host_probe_descriptor(int fd, const char *filename);

/* Opening, reading, seeking and closing an input. */
HOST_API int host_open_input_file(AVFormatContext **out, const char *filename);
HOST_API int host_read_packet(AVFormatContext *ctx, AVPacket *pkt);
HOST_API int host_seek_frame(AVFormatContext *ctx, int stream_index, int64_t timestamp, int flags);
HOST_API void host_close_input_file(AVFormatContext *ctx);

HOST_API AVStream *av_new_stream(AVFormatContext *ctx, int id);

/* Gives pkt room for size bytes, reusing its buffer when it is large enough. */
HOST_API int host_new_packet(AVPacket *pkt, int size);
HOST_API void host_free_packet(AVPacket *pkt);

/* Byte I/O. */
HOST_API int host_io_open(ByteIOContext *pb, const char *filename);
HOST_API void host_io_close(ByteIOContext *pb);
HOST_API int host_io_read(ByteIOContext *pb, unsigned char *buf, int size);
/* whence: 0 from the start, 1 from the current position, 2 from the end. -1 on failure. */
HOST_API int64_t host_io_seek(ByteIOContext *pb, int64_t offset, int whence);
HOST_API int64_t host_io_tell(ByteIOContext *pb);
HOST_API HostHandle *host_io_handle(ByteIOContext *pb);
HOST_API int64_t host_handle_size(HostHandle *handle);
HOST_API int host_io_release(ByteIOContext *pb);

/* Text for an error code of the framework or of a plugin. */
HOST_API const char *host_error_string(int code);

#ifdef __cplusplus
}
#endif

#endif
