/*
 * Turns a generated signal into FLAC data, in memory with frame positions and source samples
 * recorded, or straight into a file. The in-memory path makes the samples, feeds them interleaved
 * to libFLAC, lets finish() complete the stream and only then edits the header bytes. Those edits
 * share one assumption: the buffer starts with the 4-byte marker and a 34-byte STREAMINFO, which
 * gives them their fixed offsets. expected_pcm turns the kept samples into the bytes a decoder
 * should give.
 */
#include "tests/flac_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <FLAC++/encoder.h>

namespace {

class MemoryEncoder : public FLAC::Encoder::Stream {
public:
    Fixture *out;
    size_t position = 0;

protected:
    FLAC__StreamEncoderWriteStatus write_callback(const FLAC__byte buffer[], size_t bytes, uint32_t samples,
                                                  uint32_t) override
    {
        auto &b = out->bytes;
        // libFLAC passes samples as 0 for metadata and above 0 for an audio frame. Frames are
        // appended at the end of the buffer, so the write position is also the frame's start; the
        // first one marks where the audio begins.
        if (samples > 0 && position == b.size()) {
            if (out->frame_offsets.empty())
                out->audio_offset = position;
            out->frame_offsets.push_back(position);
        }
        // After a seek back, finish() overwrites header bytes in place; the buffer grows only for
        // writes that pass its end.
        if (position + bytes > b.size())
            b.resize(position + bytes);
        std::memcpy(b.data() + position, buffer, bytes);
        position += bytes;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    FLAC__StreamEncoderSeekStatus seek_callback(FLAC__uint64 offset) override
    {
        position = offset;
        return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    }
    FLAC__StreamEncoderTellStatus tell_callback(FLAC__uint64 *offset) override
    {
        *offset = position;
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    }
};

int32_t default_signal(unsigned bits, unsigned c, uint64_t i)
{
    // Tones plus a little pseudo-random noise, and now and then both ends of the range.
    int32_t max = (1 << (bits - 1)) - 1;
    // Starting at sample 0, even channels get the lowest value and odd ones the highest: at 16
    // bits, -32768 and 32767.
    if (i % 977 == 0)
        return (c & 1) ? max : -max - 1;
    // The noise depends on channel and index alone, so the same options give the same samples.
    uint32_t x = static_cast<uint32_t>(i * 2654435761u + c * 40503u);
    x ^= x >> 13;
    // The weights add up to 1.0, so v stays within -1 to 1 and the product with max cannot leave
    // the sample range.
    double v = 0.6 * __builtin_sin(static_cast<double>(i) * (0.01 + 0.003 * c)) +
               0.3 * __builtin_sin(static_cast<double>(i) * 0.173) +
               0.1 * (static_cast<double>(x & 0xFFFF) - 32768.0) / 32768.0;
    return static_cast<int32_t>(v * max);
}

// Takes the base class so that the memory and file encoders get the same settings. Call it before
// init(), since libFLAC refuses these setters afterwards.
void configure(FLAC::Encoder::Stream &enc, const FixtureOptions &o)
{
    enc.set_channels(o.channels);
    enc.set_bits_per_sample(o.bits);
    enc.set_sample_rate(o.sample_rate);
    enc.set_compression_level(o.compression);
    enc.set_blocksize(o.block_size); // after the level, which sets one of its own
    enc.set_streamable_subset(false); // block sizes past 4608 too
    enc.set_verify(false);
}

void put_le32(std::string &b, uint32_t v)
{
    for (int k = 0; k < 4; k++)
        b += static_cast<char>(v >> (8 * k));
}

} // namespace

FixtureOptions layout_options(const Layout &l)
{
    FixtureOptions o;
    o.channels = l.channels;
    o.bits = l.bits;
    o.sample_rate = l.rate;
    o.block_size = l.block;
    o.samples = l.samples;
    return o;
}

Fixture build_flac(const FixtureOptions &o)
{
    Fixture f;
    f.samples.assign(o.channels, std::vector<int32_t>(o.samples));
    for (unsigned c = 0; c < o.channels; c++)
        for (uint64_t i = 0; i < o.samples; i++)
            f.samples[c][i] = o.signal ? o.signal(c, i) : default_signal(o.bits, c, i);

    MemoryEncoder enc;
    enc.out = &f;
    configure(enc, o);
    if (enc.init() != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        throw std::runtime_error(std::string("encoder init: ") + enc.get_state().as_cstring());
    std::vector<FLAC__int32> chunk;
    const uint64_t step = 8192;
    // Chunks need not match the block size, as libFLAC does its own blocking. 44100 samples go in
    // as five chunks of 8192 and one of 3140.
    for (uint64_t at = 0; at < o.samples; at += step) {
        uint64_t n = std::min(step, o.samples - at);
        chunk.resize(n * o.channels);
        for (uint64_t i = 0; i < n; i++)
            for (unsigned c = 0; c < o.channels; c++)
                chunk[i * o.channels + c] = f.samples[c][at + i];
        if (!enc.process_interleaved(chunk.data(), static_cast<uint32_t>(n)))
            throw std::runtime_error("encoder process failed");
    }
    // finish() writes the last partial block and goes back to fill in STREAMINFO, so edits to the
    // bytes have to come after it or they would be overwritten.
    if (!enc.finish())
        throw std::runtime_error("encoder finish failed");
    if (!o.total_known)
        set_streaminfo_total(f.bytes, 0);
    // An inserted block lands right after STREAMINFO, ahead of earlier insertions, so going from
    // the last to the first leaves them in list order.
    for (size_t k = o.comment_blocks.size(); k-- > 0;)
        insert_metadata_block(f, vorbis_comment_block(o.comment_blocks[k], false));
    return f;
}

Fixture build_flac(unsigned channels, unsigned bits, uint64_t samples, std::vector<std::vector<std::string>> comment_blocks)
{
    FixtureOptions o;
    o.channels = channels;
    o.bits = bits;
    o.samples = samples;
    o.comment_blocks = std::move(comment_blocks);
    return build_flac(o);
}

void encode_flac_file(const std::string &path, const FixtureOptions &o, const FillSamples &fill)
{
    FLAC::Encoder::File enc;
    configure(enc, o);
    enc.set_total_samples_estimate(o.samples);
    if (enc.init(path) != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        throw std::runtime_error(std::string("encoder init: ") + enc.get_state().as_cstring());
    const uint64_t step = 65536;
    // Holds one full chunk and is reused; for a shorter last chunk, fill and the encoder use just
    // its first n * channels values.
    std::vector<FLAC__int32> chunk(step * o.channels);
    for (uint64_t at = 0; at < o.samples; at += step) {
        auto n = static_cast<uint32_t>(std::min(step, o.samples - at));
        fill(at, n, chunk.data());
        if (!enc.process_interleaved(chunk.data(), n))
            throw std::runtime_error("encoder process failed");
    }
    if (!enc.finish())
        throw std::runtime_error("encoder finish failed");
}

std::vector<uint8_t> vorbis_comment_block(const std::vector<std::string> &comments, bool last)
{
    std::string body;
    const std::string vendor = "test fixture";
    // Vorbis comment lengths are little-endian, unlike the block header's: the vendor's 12 becomes
    // 0C 00 00 00.
    put_le32(body, static_cast<uint32_t>(vendor.size()));
    body += vendor;
    put_le32(body, static_cast<uint32_t>(comments.size()));
    for (const std::string &c : comments) {
        put_le32(body, static_cast<uint32_t>(c.size()));
        body += c;
    }
    return metadata_block(4, std::vector<uint8_t>(body.begin(), body.end()), last);
}

std::vector<uint8_t> metadata_block(unsigned type, const std::vector<uint8_t> &body, bool last)
{
    std::vector<uint8_t> block(4 + body.size());
    block[0] = static_cast<uint8_t>((last ? 0x80 : 0) | type);
    // The length is big-endian and excludes these four header bytes: 300 gives 00 01 2C. A body
    // must stay below 2^24 bytes to fit.
    block[1] = static_cast<uint8_t>(body.size() >> 16);
    block[2] = static_cast<uint8_t>(body.size() >> 8);
    block[3] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), block.begin() + 4);
    return block;
}

void insert_metadata_block(Fixture &f, std::vector<uint8_t> block)
{
    const size_t after_streaminfo = 4 + 4 + 34;
    bool streaminfo_last = f.bytes[4] & 0x80;
    f.bytes[4] &= 0x7F;
    // The new block takes over STREAMINFO's old last-block flag, whatever flag it came with, so
    // the chain still ends at the same place.
    block[0] = static_cast<uint8_t>((block[0] & 0x7F) | (streaminfo_last ? 0x80 : 0));
    f.bytes.insert(f.bytes.begin() + static_cast<long>(after_streaminfo), block.begin(), block.end());
    // The recorded positions move with the audio, or they would point into metadata.
    for (size_t &off : f.frame_offsets)
        off += block.size();
    f.audio_offset += block.size();
}

void set_streaminfo_total(std::vector<uint8_t> &b, uint64_t total)
{
    // STREAMINFO body starts at byte 8; total samples are its bits 108..143.
    b[21] = static_cast<uint8_t>((b[21] & 0xF0) | ((total >> 32) & 0x0F));
    // 44100 is 0xAC44, stored as 00 00 AC 44. The upper half of byte 21 belongs to the sample size
    // and was kept above.
    for (int k = 0; k < 4; k++)
        b[22 + k] = static_cast<uint8_t>(total >> (24 - 8 * k));
}

void set_streaminfo_rate(std::vector<uint8_t> &b, uint32_t rate)
{
    b[18] = static_cast<uint8_t>(rate >> 12);
    b[19] = static_cast<uint8_t>(rate >> 4);
    // The low half of byte 20 holds the channel count and a bit of the sample size, so it is kept.
    // 44100 gives 0A, C4 and an upper half of 4.
    b[20] = static_cast<uint8_t>((b[20] & 0x0F) | ((rate & 0x0F) << 4));
}

TempFile::TempFile(const std::vector<uint8_t> &bytes, const std::string &suffix)
{
    const char *dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/flacdec-test-XXXXXX" + suffix;
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    // mkstemps replaces the six X in place, hence the writable copy, and needs the suffix length
    // to find them.
    int fd = mkstemps(buf.data(), static_cast<int>(suffix.size()));
    if (fd < 0)
        throw std::runtime_error("mkstemps failed");
    path = buf.data();
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("write failed");
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

TempFile::~TempFile()
{
    ::unlink(path.c_str());
}

std::vector<uint8_t> expected_pcm(const Fixture &f, unsigned bits, uint64_t from, uint64_t count)
{
    std::vector<uint8_t> out;
    uint64_t total = f.samples.empty() ? 0 : f.samples[0].size();
    // UINT64_MAX means up to the end and is tested first, because from + count would wrap around.
    uint64_t end = count == UINT64_MAX || from + count > total ? total : from + count;
    for (uint64_t i = from; i < end; i++)
        for (const auto &ch : f.samples) {
            uint32_t s = static_cast<uint32_t>(ch[i]);
            if (bits == 8) {
                // FLAC samples are signed, 8-bit PCM is not: -128 becomes 0, 0 becomes 128 and 127
                // becomes 255.
                out.push_back(static_cast<uint8_t>(s + 128));
            } else {
                out.push_back(static_cast<uint8_t>(s));
                out.push_back(static_cast<uint8_t>(s >> 8));
            }
        }
    return out;
}

void encode_noise_file(const std::string &path, uint64_t seconds, uint32_t seed)
{
    FixtureOptions o;
    o.samples = 44100 * seconds;
    o.compression = 0;
    uint32_t x = seed;
    // x is captured by reference, so the noise runs on from one chunk to the next; the position
    // can be ignored because chunks are asked for in order. 2 * n covers the two default channels.
    encode_flac_file(path, o, [&](uint64_t, uint32_t n, int32_t *out) {
        for (uint32_t i = 0; i < 2 * n; i++) {
            x = x * 1664525u + 1013904223u;
            out[i] = static_cast<int16_t>(x >> 16);
        }
    });
}
