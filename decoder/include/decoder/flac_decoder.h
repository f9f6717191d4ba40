// A FLAC stream read through a HostByteStream, decoded block by block into interleaved PCM.
#pragma once

#include <cstdint>
#include <memory>

#include <FLAC++/decoder.h>

#include "decoder/host_byte_stream.h"
#include "host/avformat.h"

// Room for a 4096-sample block of 8 channels at 16 bits, which the original's 65535 bytes were
// one short of; grown when a stream needs more.
constexpr uint32_t PCM_BUFFER_SIZE = 65536;

class FlacDecoder : public FLAC::Decoder::Stream {
public:
    explicit FlacDecoder(HostByteStream *byte_stream);
    ~FlacDecoder() override;

    enum class BlockStatus {
        ready,  // a new block is in pcm_buffer
        ended,  // the stream is over with nothing missing
        failed, // decoding (or the seek) failed
    };

    // Initialises libFLAC and reads every metadata block up to the first audio frame.
    bool prepare();
    // Decodes the next block into pcm_buffer.
    BlockStatus decode_block();
    // Seeks to sample: ready when the block from that sample on is in pcm_buffer. After a failed
    // seek, decoding goes on from wherever libFLAC stands.
    BlockStatus seek_block(uint64_t sample);
    // Every sample STREAMINFO states has been delivered; whatever follows the last frame is not audio.
    bool delivered_all() const;
    // The stream is over with nothing missing: every stated sample delivered, or, without a stated
    // total, libFLAC reached the end of the input with no decoder error.
    bool ended_cleanly() const;

    bool quiet = false;               // decoder errors print nothing and leave the byte side open
    bool io_failed = false;           // the byte side failed: reads, seeks, tells and lengths fail
    HostByteStream *byte_stream;      // not owned: the demuxer creates and deletes it
    uint32_t min_blocksize = 0;       // STREAMINFO, samples
    uint32_t max_blocksize = 0;       // STREAMINFO, samples
    uint32_t min_framesize = 0;       // STREAMINFO, bytes
    uint32_t max_framesize = 0;       // STREAMINFO, bytes
    uint32_t sample_rate = 0;         // STREAMINFO, Hz
    uint32_t channels = 0;            // STREAMINFO
    uint32_t bits_per_sample = 0;     // STREAMINFO
    uint64_t total_samples = 0;       // STREAMINFO, per channel; 0 when not stated
    std::unique_ptr<uint8_t[]> pcm_buffer; // the latest block, interleaved
    uint32_t pcm_bytes = 0;           // valid bytes in pcm_buffer: the packet size
    bool aborted = false;             // a decoder error was reported: reads and writes fail
    double duration = 0;              // seconds: total_samples / sample_rate
    AVFormatContext *format_context = nullptr; // where tags go; not owned
    uint32_t pcm_capacity = 0;        // bytes behind pcm_buffer
    uint64_t blocks_written = 0;      // grows by one with every block stored in pcm_buffer
    uint64_t next_sample = 0;         // the sample after the latest block

protected:
    // libFLAC calls these from C: nothing may be thrown through it.
    FLAC__StreamDecoderReadStatus read_callback(FLAC__byte buffer[], size_t *bytes) noexcept override;
    FLAC__StreamDecoderSeekStatus seek_callback(FLAC__uint64 absolute_byte_offset) noexcept override;
    FLAC__StreamDecoderTellStatus tell_callback(FLAC__uint64 *absolute_byte_offset) noexcept override;
    FLAC__StreamDecoderLengthStatus length_callback(FLAC__uint64 *stream_length) noexcept override;
    bool eof_callback() noexcept override;
    FLAC__StreamDecoderWriteStatus write_callback(const FLAC__Frame *frame,
                                                  const FLAC__int32 *const buffer[]) noexcept override;
    void metadata_callback(const FLAC__StreamMetadata *metadata) noexcept override;
    void error_callback(FLAC__StreamDecoderErrorStatus status) noexcept override;

private:
    FLAC__StreamDecoderReadStatus read_from_stream(FLAC__byte buffer[], size_t *bytes);
    bool reserve_pcm(uint64_t bytes);
};
