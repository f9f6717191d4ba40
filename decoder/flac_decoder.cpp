#include "decoder/flac_decoder.h"

#include <cstdio>
#include <new>

#include "pcm_format.h"
#include "tag_import.h"

namespace {

const char *error_status_name(FLAC__StreamDecoderErrorStatus status)
{
    return status <= FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA ? FLAC__StreamDecoderErrorStatusString[status]
                                                                    : "unknown";
}

} // namespace

FlacDecoder::FlacDecoder(HostByteStream *byte_stream)
    : byte_stream(byte_stream), pcm_buffer(new uint8_t[PCM_BUFFER_SIZE]), pcm_capacity(PCM_BUFFER_SIZE)
{
}

FlacDecoder::~FlacDecoder() = default;

bool FlacDecoder::prepare()
{
    if (!is_valid())
        return false;
    set_metadata_respond(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (init() != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return false;
    return process_until_end_of_metadata();
}

bool FlacDecoder::delivered_all() const
{
    return total_samples > 0 && next_sample >= total_samples;
}

bool FlacDecoder::ended_cleanly() const
{
    return delivered_all() || (get_state() == FLAC__STREAM_DECODER_END_OF_STREAM && !aborted);
}

FlacDecoder::BlockStatus FlacDecoder::decode_block()
{
    const uint64_t before = blocks_written;
    if (process_single() && blocks_written != before)
        return BlockStatus::ready;
    // No new block: the regular end, or libFLAC stopped after an error.
    return ended_cleanly() ? BlockStatus::ended : BlockStatus::failed;
}

FlacDecoder::BlockStatus FlacDecoder::seek_block(uint64_t sample)
{
    const uint64_t before = blocks_written;
    if (!seek_absolute(sample)) {
        // libFLAC refuses every call after a failed seek until it is flushed.
        if (get_state() == FLAC__STREAM_DECODER_SEEK_ERROR)
            flush();
        return BlockStatus::failed;
    }
    // libFLAC wrote the block from the target on: the demuxer delivers it.
    return blocks_written != before ? BlockStatus::ready : BlockStatus::ended;
}

bool FlacDecoder::reserve_pcm(uint64_t bytes)
{
    if (bytes <= pcm_capacity)
        return true;
    // A frame holds at most 65535 samples of 8 channels: this never overflows 32 bits.
    auto *grown = new (std::nothrow) uint8_t[bytes];
    if (!grown)
        return false;
    pcm_buffer.reset(grown);
    pcm_capacity = static_cast<uint32_t>(bytes);
    return true;
}

FLAC__StreamDecoderReadStatus FlacDecoder::read_from_stream(FLAC__byte buffer[], size_t *bytes)
{
    if (io_failed) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    if (byte_stream->eof()) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    if (*bytes == 0)
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    int32_t want = *bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(*bytes);
    int32_t stored = 0;
    byte_stream->read(buffer, want, &stored);
    if (stored > 0) {
        *bytes = static_cast<size_t>(stored);
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
    *bytes = 0;
    if (byte_stream->eof())
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    // The framework failed to read before the end: asking again would spin.
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
}

FLAC__StreamDecoderReadStatus FlacDecoder::read_callback(FLAC__byte buffer[], size_t *bytes) noexcept
{
    if (aborted) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    return read_from_stream(buffer, bytes);
}

FLAC__StreamDecoderSeekStatus FlacDecoder::seek_callback(FLAC__uint64 absolute_byte_offset) noexcept
{
    if (io_failed)
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    // No byte of a file under 2 GiB lies there (a damaged seek table): the original cut the
    // offset to 32 bits and read from wherever that landed. The stream stays usable.
    if (absolute_byte_offset > INT32_MAX)
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    auto position = static_cast<int32_t>(absolute_byte_offset);
    if (byte_stream->seek(position, SEEK_SET) == -1) {
        io_failed = true;
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus FlacDecoder::tell_callback(FLAC__uint64 *absolute_byte_offset) noexcept
{
    if (io_failed)
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    int64_t position = byte_stream->tell();
    *absolute_byte_offset = static_cast<FLAC__uint64>(position);
    if (position < 0) {
        io_failed = true;
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    }
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus FlacDecoder::length_callback(FLAC__uint64 *stream_length) noexcept
{
    if (io_failed)
        return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    int64_t size = byte_stream->size();
    // A negative size is the framework failing to tell it, not a length to seek within.
    if (size < 0)
        return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    *stream_length = static_cast<FLAC__uint64>(size);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

bool FlacDecoder::eof_callback() noexcept
{
    return io_failed || byte_stream->eof();
}

FLAC__StreamDecoderWriteStatus FlacDecoder::write_callback(const FLAC__Frame *frame,
                                                           const FLAC__int32 *const buffer[]) noexcept
{
    if (aborted)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    const FLAC__FrameHeader &header = frame->header;
    // Every frame must match STREAMINFO: the host was told one format for the whole stream.
    if (header.sample_rate != sample_rate || header.bits_per_sample != bits_per_sample ||
        header.channels != channels)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    uint32_t width = pcm_sample_width(bits_per_sample);
    if (width == 0)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    uint64_t n = uint64_t{header.blocksize} * channels * width;
    if (!reserve_pcm(n))
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    interleave_pcm(pcm_buffer.get(), buffer, header.blocksize, channels, bits_per_sample);
    pcm_bytes = static_cast<uint32_t>(n);
    blocks_written++;
    if (header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER)
        next_sample = header.number.sample_number + header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FlacDecoder::metadata_callback(const FLAC__StreamMetadata *metadata) noexcept
{
    switch (metadata->type) {
    case FLAC__METADATA_TYPE_STREAMINFO: {
        const FLAC__StreamMetadata_StreamInfo &info = metadata->data.stream_info;
        min_blocksize = info.min_blocksize;
        max_blocksize = info.max_blocksize;
        min_framesize = info.min_framesize;
        max_framesize = info.max_framesize;
        sample_rate = info.sample_rate;
        channels = info.channels;
        bits_per_sample = info.bits_per_sample;
        total_samples = info.total_samples;
        // A zero rate gives inf or NaN here; the demuxer decides what the host sees.
        duration = static_cast<double>(total_samples) / static_cast<double>(sample_rate);
        // Best effort: a frame that needs more grows the buffer when it arrives.
        reserve_pcm(uint64_t{max_blocksize} * channels * pcm_sample_width(bits_per_sample));
        break;
    }
    case FLAC__METADATA_TYPE_VORBIS_COMMENT:
        import_tags(metadata, format_context);
        break;
    default:
        break;
    }
}

void FlacDecoder::error_callback(FLAC__StreamDecoderErrorStatus status) noexcept
{
    aborted = true;
    if (quiet)
        return;
    std::printf("ERROR: got error callback: err = %u (%s)\n", static_cast<unsigned>(status),
                error_status_name(status));
    io_failed = true;
}
