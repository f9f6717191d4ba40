// The input format's callbacks: FLAC files as one audio stream of interleaved PCM packets.
#pragma once

#include <cstdint>

#include "host/avformat.h"

class FlacDecoder;
class HostByteStream;

// Per open file; allocated zeroed by the framework, owned objects live from open to close.
struct FlacDemuxContext {
    FlacDecoder *decoder;        // owned: created by flac_read_header, destroyed by flac_read_close
    HostByteStream *byte_stream; // owned: created before the decoder, destroyed after it
    int32_t first_packet;        // nonzero until the first flac_read_packet
    int32_t pending_block;       // a seek left a block in the decoder for the next packet
};

int flac_probe(AVProbeData *pd);
int flac_read_header(AVFormatContext *s, AVFormatParameters *ap);
int flac_read_packet(AVFormatContext *s, AVPacket *pkt);
int flac_read_close(AVFormatContext *s);
int flac_read_seek(AVFormatContext *s, int stream_index, int64_t timestamp, int flags);
int64_t flac_read_timestamp(AVFormatContext *s, int stream_index, int64_t *pos, int64_t pos_limit);

// The sample a seek timestamp selects (10 x t microseconds in); 0 for anything out of range.
uint64_t flac_seek_target(int64_t timestamp, double duration, uint64_t total_samples);
