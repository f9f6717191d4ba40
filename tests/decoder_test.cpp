// HostByteStream over a real framework byte context, and FlacDecoder over it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "decoder/flac_decoder.h"
#include "decoder/host_byte_stream.h"
#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace {

// Exposes the callbacks so the tests can see each answer from outside.
class TestDecoder : public FlacDecoder {
public:
    using FlacDecoder::FlacDecoder;
    using FlacDecoder::eof_callback;
    using FlacDecoder::length_callback;
    using FlacDecoder::read_callback;
    using FlacDecoder::seek_callback;
    using FlacDecoder::tell_callback;
};

// A fixture on disk with the chain that reads it: file, byte context, stream, decoder. The stream
// keeps the address of pb and the decoder that of the stream, so an OpenFile has to stay where it
// was built.
struct OpenFile {
    explicit OpenFile(const std::vector<uint8_t> &bytes) : file(bytes)
    {
        // Throwing from the constructor means the destructor does not run, so nothing is closed
        // that was not opened.
        if (host_io_open(&pb, file.path.c_str()) != 0)
            throw std::runtime_error("host_io_open failed");
    }
    ~OpenFile()
    {
        // Users go before what they use: the decoder, then the stream, then the context. Left to
        // the members' own destruction, the first two would go only after host_io_close.
        decoder.reset();
        stream.reset();
        host_io_close(&pb);
    }
    // Builds the chain but leaves prepare() to the test. To be called once: a second call would
    // replace the stream while the first decoder still points to it.
    TestDecoder &open_decoder()
    {
        stream = std::make_unique<HostByteStream>(&pb);
        decoder = std::make_unique<TestDecoder>(stream.get());
        return *decoder;
    }
    TempFile file;
    // Zeroed before host_io_open fills it.
    ByteIOContext pb{};
    std::unique_ptr<HostByteStream> stream;
    std::unique_ptr<TestDecoder> decoder;
};

// One decode_block call in two flags: a block gives ok and wrote, a clean stop ok without wrote, a
// failure neither.
struct Step {
    bool ok;
    bool wrote;
    std::vector<uint8_t> block;
};

// Copies the PCM out of the decoder, so a Step stays valid while decoding goes on.
Step step(FlacDecoder &d)
{
    FlacDecoder::BlockStatus status = d.decode_block();
    Step s{status != FlacDecoder::BlockStatus::failed, status == FlacDecoder::BlockStatus::ready, {}};
    if (s.wrote)
        s.block.assign(d.pcm_buffer.get(), d.pcm_buffer.get() + d.pcm_bytes);
    return s;
}

// Every block until process_single stops writing.
std::vector<std::vector<uint8_t>> all_blocks(FlacDecoder &d, bool *last_ok = nullptr)
{
    // A step without a block ends the loop whether the stream ended or failed; last_ok is how the
    // caller tells the two apart.
    std::vector<std::vector<uint8_t>> blocks;
    for (;;) {
        Step s = step(d);
        if (!s.wrote) {
            if (last_ok)
                *last_ok = s.ok;
            return blocks;
        }
        blocks.push_back(std::move(s.block));
    }
}

// ---- HostByteStream ----

TEST(ByteStream, RewindsOnConstructionAndReportsTheFramework)
{
    std::vector<uint8_t> bytes(5000);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(i);
    OpenFile f(bytes);
    unsigned char skip[100];
    // Moves the context off 0 first; otherwise the tell() below would be 0 without any rewind.
    ASSERT_EQ(host_io_read(&f.pb, skip, 100), 100);
    HostByteStream s(&f.pb);
    EXPECT_EQ(s.tell(), 0);
    EXPECT_EQ(s.size(), 5000);
    EXPECT_FALSE(s.eof());

    std::vector<uint8_t> buf(6000);
    // Starts at -1 so that a read which does not set it is noticed.
    int32_t stored = -1;
    // Leaves ten bytes, so the next read, of 100, has to come back short.
    EXPECT_EQ(s.read(buf.data(), 4990, &stored), 0);
    EXPECT_EQ(stored, 4990);
    EXPECT_EQ(buf[4989], bytes[4989]);
    EXPECT_FALSE(s.eof());
    EXPECT_EQ(s.read(buf.data(), 100, &stored), 0);
    EXPECT_EQ(stored, 10);
    EXPECT_EQ(s.tell(), s.size());
    EXPECT_TRUE(s.eof());
    EXPECT_EQ(s.read(buf.data(), 100, &stored), 0); // past the end: status still 0
    EXPECT_EQ(stored, 0);

    EXPECT_EQ(s.seek(7000, SEEK_SET), 0); // beyond the size: the framework answers 7000
    EXPECT_EQ(s.tell(), 7000);
    EXPECT_TRUE(s.eof()); // beyond counts as the end too
    EXPECT_EQ(s.seek(10, SEEK_SET), 0);
    EXPECT_FALSE(s.eof());
    // Negative positions reach the framework as negative 64-bit values, which it refuses; widened
    // without the sign they would be positions past 2 GiB, which it would accept.
    EXPECT_EQ(s.seek(-1, SEEK_SET), -1);
    EXPECT_EQ(s.seek(INT32_MIN, SEEK_SET), -1);
    // The refused seeks have not moved the position from 10.
    EXPECT_EQ(s.tell(), 10);
}

TEST(ByteStream, EmptyFileIsAtItsEnd)
{
    OpenFile f({});
    HostByteStream s(&f.pb);
    EXPECT_EQ(s.size(), 0);
    EXPECT_EQ(s.tell(), 0);
    EXPECT_TRUE(s.eof());
}

TEST(ByteStream, PositionsAreTheLow32Bits)
{
    OpenFile f(std::vector<uint8_t>(10));
    HostByteStream s(&f.pb);
    // Moved through the framework itself, because the stream's own seek takes 32-bit positions and
    // cannot get this far.
    ASSERT_EQ(host_io_seek(&f.pb, 3000000000LL, SEEK_SET), 3000000000LL);
    // 3000000000 - 4294967296 = -1294967296, which is how a position past 2 GiB shows to the
    // decoder.
    EXPECT_EQ(s.tell(), static_cast<int32_t>(3000000000u)); // negative
    EXPECT_TRUE(s.tell() < 0);
}

TEST(ByteStream, DestructorReleasesTheContext)
{
    OpenFile f(std::vector<uint8_t>(10));
    { HostByteStream s(&f.pb); }
    // No decoder was opened on f, so the one release counted is that of s.
    EXPECT_EQ(f.pb.released, 1);
    EXPECT_GE(f.pb.handle.fd, 0); // the framework closes the file, not the stream
}

// ---- FlacDecoder: valid streams ----

class ValidStreams : public ::testing::TestWithParam<Layout> {};

// Holds each block against the same stretch of flac's own output, so a wrong block boundary fails
// even if the joined audio would be right.
TEST_P(ValidStreams, BlocksMatchFlacDecodeOneByOne)
{
    const Layout &l = GetParam();
    Fixture fx = build_flac(layout_options(l));
    OpenFile f(fx.bytes);
    FlacDecoder &d = f.open_decoder();
    ASSERT_TRUE(d.prepare());
    EXPECT_EQ(d.sample_rate, l.rate);
    EXPECT_EQ(d.channels, l.channels);
    EXPECT_EQ(d.bits_per_sample, l.bits);
    EXPECT_EQ(d.total_samples, l.samples);
    EXPECT_EQ(d.max_blocksize, l.block);
    EXPECT_DOUBLE_EQ(d.duration, static_cast<double>(l.samples) / l.rate);

    std::vector<uint8_t> ref = flac_reference_pcm(f.file.path);
    // Guards the test itself: if the fixture or flac's output were off, the blocks would be
    // compared with the wrong thing.
    ASSERT_EQ(ref, expected_pcm(fx, l.bits)); // the reference agrees with what was encoded
    bool last_ok = false;
    auto blocks = all_blocks(d, &last_ok);
    EXPECT_TRUE(last_ok);
    EXPECT_TRUE(d.ended_cleanly());
    const size_t frame_bytes = l.channels * (l.bits / 8);
    // Rounded up: 100000 samples in blocks of 4096 are 24 full blocks and one of 1696, so 25.
    ASSERT_EQ(blocks.size(), (l.samples + l.block - 1) / l.block);
    size_t at = 0;
    for (size_t k = 0; k < blocks.size(); k++) {
        // A full block, or what is left of the reference for the last one. Sizes are asserted
        // before std::equal, which would otherwise read past the reference.
        size_t want = std::min<size_t>(l.block * frame_bytes, ref.size() - at);
        ASSERT_EQ(blocks[k].size(), want) << "block " << k;
        ASSERT_TRUE(std::equal(blocks[k].begin(), blocks[k].end(), ref.begin() + static_cast<long>(at)))
            << "block " << k;
        at += want;
    }
    EXPECT_EQ(at, ref.size());
    // After the last block: true, nothing written, again and again.
    for (int i = 0; i < 3; i++) {
        Step s = step(d);
        EXPECT_TRUE(s.ok);
        EXPECT_FALSE(s.wrote);
    }
}

// The fields are name, channels, bits, rate, block size and samples. The edges are here on
// purpose: 1153 samples in blocks of 1152 leave a last frame of one sample, and eight channels of
// 16384 samples make a block of 262144 bytes.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ValidStreams,
    ::testing::Values(Layout{"mono8", 1, 8, 22050, 4096, 30000}, Layout{"stereo16", 2, 16, 44100, 4096, 100000},
                      Layout{"six16", 6, 16, 48000, 4096, 20000}, Layout{"eight16", 8, 16, 44100, 4096, 41000},
                      Layout{"eight16_max_block", 8, 16, 96000, 16384, 40000},
                      Layout{"short_last_frame", 2, 16, 44100, 1152, 1153},
                      Layout{"smaller_than_read_ahead", 2, 16, 44100, 4096, 2000},
                      Layout{"one_sample", 1, 16, 8000, 4096, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Decoder, PcmLayoutOfKnownSamples)
{
    // 8-bit: -128, 0, 127 give 0x00, 0x80, 0xFF. 16-bit stereo: L0 R0 L1 R1, little-endian.
    FixtureOptions o8;
    o8.channels = 1;
    o8.bits = 8;
    o8.samples = 3000;
    // The lowest, middle and highest 8-bit values in turn; the output is unsigned, so each comes
    // out 128 higher.
    o8.signal = [](unsigned, uint64_t i) { return i % 3 == 0 ? -128 : i % 3 == 1 ? 0 : 127; };
    OpenFile f8(build_flac(o8).bytes);
    FlacDecoder &d8 = f8.open_decoder();
    ASSERT_TRUE(d8.prepare());
    Step s8 = step(d8);
    ASSERT_TRUE(s8.wrote);
    EXPECT_EQ(std::vector<uint8_t>(s8.block.begin(), s8.block.begin() + 3), (std::vector<uint8_t>{0x00, 0x80, 0xFF}));

    FixtureOptions o16;
    o16.samples = 8192;
    // Left starts at -2, 0xFFFE, and right at -0x1234, 0xEDCC, so the first four bytes are FE FF
    // CC ED. Swapped channels or swapped bytes would both show.
    o16.signal = [](unsigned c, uint64_t i) { return c == 0 ? static_cast<int32_t>(i) - 2 : -0x1234 - static_cast<int32_t>(i); };
    OpenFile f16(build_flac(o16).bytes);
    FlacDecoder &d16 = f16.open_decoder();
    ASSERT_TRUE(d16.prepare());
    Step s16 = step(d16);
    // 4096 samples of two channels at two bytes each.
    ASSERT_EQ(s16.block.size(), 16384u);
    EXPECT_EQ(std::vector<uint8_t>(s16.block.begin(), s16.block.begin() + 8),
              (std::vector<uint8_t>{0xFE, 0xFF, 0xCC, 0xED, 0xFF, 0xFF, 0xCB, 0xED}));
}

TEST(Decoder, TotalUnknownAndTrailingBytes)
{
    FixtureOptions o;
    o.samples = 10000;
    Fixture known = build_flac(o);
    o.total_known = false;
    Fixture unknown = build_flac(o);
    const size_t blocks = 3; // 4096 + 4096 + 1808
    {
        OpenFile f(unknown.bytes);
        FlacDecoder &d = f.open_decoder();
        ASSERT_TRUE(d.prepare());
        // A total of 0 means unknown, and the duration is then 0 as well.
        EXPECT_EQ(d.total_samples, 0u);
        EXPECT_EQ(d.duration, 0.0);
        EXPECT_EQ(all_blocks(d).size(), blocks);
        EXPECT_TRUE(d.ended_cleanly());
    }
    for (const Fixture *fx : {&known, &unknown}) {
        // Trailing bytes after the last frame: libFLAC reports lost sync in them, then the end.
        std::vector<uint8_t> b = fx->bytes;
        // A FLAC frame starts with 0xFF, so no run of 0x55 can be taken for one.
        b.insert(b.end(), 300, 0x55);
        OpenFile f(b);
        FlacDecoder &d = f.open_decoder();
        ASSERT_TRUE(d.prepare());
        // Keeps the errors raised by the trailing bytes from being printed and from shutting the
        // byte side, which is what happens without it.
        d.quiet = true;
        EXPECT_EQ(all_blocks(d).size(), blocks);
        // Only a stated total shows that nothing is missing.
        EXPECT_EQ(d.ended_cleanly(), fx == &known);
    }
}

TEST(Decoder, SeekWritesThePartialBlockFromTheTarget)
{
    FixtureOptions o;
    o.samples = 50000;
    Fixture fx = build_flac(o);
    OpenFile f(fx.bytes);
    FlacDecoder &d = f.open_decoder();
    ASSERT_TRUE(d.prepare());
    // Sample 10000 lies in the third block, 8192 to 12287, so the block handed out has 2288
    // samples and the next one is full again.
    ASSERT_EQ(d.seek_block(10000), FlacDecoder::BlockStatus::ready);
    std::vector<uint8_t> block(d.pcm_buffer.get(), d.pcm_buffer.get() + d.pcm_bytes);
    EXPECT_EQ(block, expected_pcm(fx, 16, 10000, 12288 - 10000)); // to the end of the third block
    Step next = step(d);
    EXPECT_EQ(next.block, expected_pcm(fx, 16, 12288, 4096));
    // The last sample is 49999; the total itself is already outside.
    EXPECT_EQ(d.seek_block(50000), FlacDecoder::BlockStatus::failed); // at the end
}

TEST(Decoder, FailedSeekLeavesTheDecoderUsable)
{
    // A stated total past the real frames: the seek finds nothing there and fails.
    FixtureOptions o;
    o.samples = 50000;
    Fixture fx = build_flac(o);
    // The frames still end at 50000. The target 80000 is below the stated total, so it is the
    // missing frames that make the seek fail and not its range.
    set_streaminfo_total(fx.bytes, 100000);
    OpenFile f(fx.bytes);
    FlacDecoder &d = f.open_decoder();
    ASSERT_TRUE(d.prepare());
    ASSERT_TRUE(step(d).wrote);
    // Keeps what the failing seek prints out of the test's output.
    StdoutCapture quiet;
    EXPECT_EQ(d.seek_block(80000), FlacDecoder::BlockStatus::failed);
    quiet.finish();
    // Seeks and reads still work afterwards.
    ASSERT_EQ(d.seek_block(10000), FlacDecoder::BlockStatus::ready);
    EXPECT_EQ(std::vector<uint8_t>(d.pcm_buffer.get(), d.pcm_buffer.get() + d.pcm_bytes),
              expected_pcm(fx, 16, 10000, 12288 - 10000));
    EXPECT_EQ(step(d).block, expected_pcm(fx, 16, 12288, 4096));
}

TEST(Decoder, FrameLargerThanStreamInfoStatesGrowsTheBuffer)
{
    // 8 channels of 16384 samples: 256 KiB a block, where STREAMINFO promises 4096 samples.
    FixtureOptions o;
    o.channels = 8;
    o.block_size = 16384;
    o.samples = 2 * 16384 + 100;
    Fixture fx = build_flac(o);
    // Bytes 10 and 11 of the file hold it, high byte first: 0x1000. The frames themselves are left
    // at 16384 samples.
    fx.bytes[10] = 0x10; // maximum block size 4096
    fx.bytes[11] = 0x00;
    TempFile f(fx.bytes);
    Decoded d = decode_through_framework(f.path);
    ASSERT_EQ(d.open_result, 0);
    EXPECT_EQ(d.end_code, HOST_ERROR_EOF);
    // 32868 samples: two full frames and one of 100. Each full frame must arrive as one packet of
    // 262144 bytes, four times what the header would lead one to expect.
    ASSERT_EQ(d.packets.size(), 3u);
    EXPECT_EQ(d.packets[0].size(), 16384u * 8 * 2);
    EXPECT_EQ(d.joined(), expected_pcm(fx, 16));
}

// ---- FlacDecoder: failures, seen from outside ----

// The frame's CRC-16 is its last two bytes: flipping one makes a clean CRC mismatch.
Fixture crc_damaged(size_t frame, uint64_t samples = 40000)
{
    // The header and the audio of the frame stay as encoded; only the checksum no longer fits. The
    // default 40000 samples make ten frames, so frame must be below 10.
    FixtureOptions o;
    o.samples = samples;
    Fixture fx = build_flac(o);
    size_t end = frame + 1 < fx.frame_offsets.size() ? fx.frame_offsets[frame + 1] : fx.bytes.size();
    fx.bytes[end - 1] ^= 0x01;
    return fx;
}

TEST(DecoderErrors, CrcMismatchLoudClosesTheByteSide)
{
    Fixture fx = crc_damaged(2);
    OpenFile f(fx.bytes);
    TestDecoder &d = f.open_decoder();
    ASSERT_TRUE(d.prepare());
    EXPECT_TRUE(step(d).wrote);
    EXPECT_TRUE(step(d).wrote);
    // Capturing starts after the two sound blocks, so the text compared below is that of the
    // failing step alone.
    StdoutCapture out;
    Step bad = step(d);
    std::string printed = out.finish();
    EXPECT_FALSE(bad.ok); // libFLAC's resync seek is refused: the byte side is shut
    EXPECT_FALSE(bad.wrote);
    EXPECT_EQ(printed, "ERROR: got error callback: err = 2 (FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH)\n");
    EXPECT_TRUE(d.aborted);
    EXPECT_TRUE(d.io_failed);
    FLAC__uint64 v = 0;
    // With the byte side shut, each callback answers with its own kind of failure instead of
    // touching the stream; eof_callback has no error value and says true.
    EXPECT_EQ(d.seek_callback(0), FLAC__STREAM_DECODER_SEEK_STATUS_ERROR);
    EXPECT_EQ(d.tell_callback(&v), FLAC__STREAM_DECODER_TELL_STATUS_ERROR);
    EXPECT_EQ(d.length_callback(&v), FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR);
    EXPECT_TRUE(d.eof_callback());
    FLAC__byte buf[16];
    size_t n = sizeof buf;
    EXPECT_EQ(d.read_callback(buf, &n), FLAC__STREAM_DECODER_READ_STATUS_ABORT);
    // The count must be set to 0 as well, since buf was not filled.
    EXPECT_EQ(n, 0u);
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(step(d).wrote); // nothing more, ever
    // A seek does not bring the decoder back after an error, even one to the start.
    EXPECT_FALSE(d.seek_absolute(0));
    EXPECT_FALSE(step(d).wrote);
}

TEST(DecoderErrors, CrcMismatchQuietKeepsTheByteSide)
{
    Fixture fx = crc_damaged(2);
    OpenFile f(fx.bytes);
    TestDecoder &d = f.open_decoder();
    ASSERT_TRUE(d.prepare());
    // The same damage as in the loud test: the difference is that nothing is printed and io_failed
    // stays false, while aborted is set in both.
    d.quiet = true;
    step(d);
    step(d);
    StdoutCapture out;
    Step bad = step(d);
    EXPECT_EQ(out.finish(), "");
    // libFLAC looks for the next frame, whose read is refused: no block, and no clean end.
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(bad.wrote);
    EXPECT_TRUE(d.aborted);
    EXPECT_FALSE(d.io_failed);
    EXPECT_FALSE(d.ended_cleanly());
    FLAC__uint64 v = 0;
    // Tell, length and seek still reach the stream and give true answers.
    EXPECT_EQ(d.tell_callback(&v), FLAC__STREAM_DECODER_TELL_STATUS_OK);
    EXPECT_EQ(d.length_callback(&v), FLAC__STREAM_DECODER_LENGTH_STATUS_OK);
    EXPECT_EQ(v, fx.bytes.size());
    EXPECT_EQ(d.seek_callback(0), FLAC__STREAM_DECODER_SEEK_STATUS_OK);
    EXPECT_FALSE(d.eof_callback());
    FLAC__byte buf[16];
    size_t n = sizeof buf;
    // Here it is aborted that refuses the read, as io_failed is false.
    EXPECT_EQ(d.read_callback(buf, &n), FLAC__STREAM_DECODER_READ_STATUS_ABORT);
    EXPECT_FALSE(step(d).wrote);
    EXPECT_FALSE(d.seek_absolute(0));
    EXPECT_FALSE(step(d).wrote);
}

TEST(DecoderErrors, CutShortInsideAFrame)
{
    FixtureOptions o;
    o.samples = 20000;
    Fixture fx = build_flac(o);
    // Frames 0 and 1 are whole, 8192 samples of the 20000 stated; frame 2 has only its first 100
    // bytes.
    std::vector<uint8_t> cut(fx.bytes.begin(), fx.bytes.begin() + static_cast<long>(fx.frame_offsets[2] + 100));
    OpenFile f(cut);
    FlacDecoder &d = f.open_decoder();
    ASSERT_TRUE(d.prepare());
    EXPECT_TRUE(step(d).wrote);
    EXPECT_TRUE(step(d).wrote);
    StdoutCapture out;
    Step s = step(d);
    EXPECT_EQ(out.finish(), "ERROR: got error callback: err = 0 (FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC)\n");
    EXPECT_FALSE(s.wrote);
    EXPECT_FALSE(d.ended_cleanly()); // the input ended, but samples are missing
}

TEST(DecoderErrors, WritesAbortForOtherDepthsAndMismatchedFrames)
{
    FixtureOptions o24;
    o24.bits = 24;
    o24.samples = 5000;
    OpenFile f24(build_flac(o24).bytes);
    FlacDecoder &d24 = f24.open_decoder();
    // The depth is not refused until the first block is to be written, so a caller sees 24 in
    // bits_per_sample after a successful prepare().
    EXPECT_TRUE(d24.prepare()); // metadata only
    EXPECT_EQ(d24.bits_per_sample, 24u);
    Step s24 = step(d24);
    EXPECT_FALSE(s24.ok);
    EXPECT_FALSE(s24.wrote);

    // Frames of a 48 kHz stream after those of a 44.1 kHz one: decoding stops at the first of them.
    FixtureOptions a;
    a.samples = 8192;
    FixtureOptions b = a;
    b.sample_rate = 48000;
    Fixture fa = build_flac(a), fb = build_flac(b);
    std::vector<uint8_t> spliced = fa.bytes;
    // Only the frames of the second stream are taken; its metadata would make the decoder stumble
    // before the sample rate came into it.
    spliced.insert(spliced.end(), fb.bytes.begin() + static_cast<long>(fb.audio_offset), fb.bytes.end());
    // Two times 8192, so the stated total covers both parts and cannot be the reason for stopping.
    set_streaminfo_total(spliced, 16384);
    OpenFile fs(spliced);
    FlacDecoder &ds = fs.open_decoder();
    ASSERT_TRUE(ds.prepare());
    // Both blocks are of the first stream, 2 * 4096 samples.
    EXPECT_EQ(all_blocks(ds).size(), 2u);
    Step s = step(ds);
    EXPECT_FALSE(s.wrote);

    // No STREAMINFO (its block turned into PADDING): every parameter 0, every write aborts.
    std::vector<uint8_t> nsi = fa.bytes;
    // The low seven bits are the block's type, and 1 is PADDING. The top bit marks the last
    // metadata block and has to be kept, or the decoder would look for the audio in the wrong
    // place.
    nsi[4] = static_cast<uint8_t>((nsi[4] & 0x80) | 1);
    OpenFile fn(nsi);
    FlacDecoder &dn = fn.open_decoder();
    ASSERT_TRUE(dn.prepare());
    EXPECT_EQ(dn.sample_rate, 0u);
    EXPECT_EQ(dn.channels, 0u);
    Step sn = step(dn);
    EXPECT_FALSE(sn.ok);
    EXPECT_FALSE(sn.wrote);
}

TEST(DecoderErrors, ZeroSampleRateGivesNonFiniteDuration)
{
    FixtureOptions o;
    o.samples = 5000;
    Fixture fx = build_flac(o);
    set_streaminfo_rate(fx.bytes, 0);
    {
        OpenFile f(fx.bytes);
        FlacDecoder &d = f.open_decoder();
        d.prepare();
        EXPECT_EQ(d.sample_rate, 0u);
        // 5000 samples divided by a rate of 0 as doubles; with a total of 0 too, as below, it
        // becomes 0 / 0, which is not a number. Code that uses duration has to allow for both.
        EXPECT_TRUE(std::isinf(d.duration));
    }
    set_streaminfo_total(fx.bytes, 0);
    OpenFile f(fx.bytes);
    FlacDecoder &d = f.open_decoder();
    d.prepare();
    EXPECT_TRUE(std::isnan(d.duration));
}

TEST(DecoderErrors, ReadCallbackEdges)
{
    FixtureOptions o;
    o.samples = 3000;
    OpenFile f(build_flac(o).bytes);
    // prepare() is not called, so the callbacks are tried alone and the first read starts at byte
    // 0, with the stream's marker.
    TestDecoder &d = f.open_decoder();
    FLAC__byte buf[64];
    size_t n = 0;
    EXPECT_EQ(d.read_callback(buf, &n), FLAC__STREAM_DECODER_READ_STATUS_ABORT); // a request for 0 bytes
    n = sizeof buf;
    EXPECT_EQ(d.read_callback(buf, &n), FLAC__STREAM_DECODER_READ_STATUS_CONTINUE);
    EXPECT_EQ(n, sizeof buf);
    EXPECT_EQ(std::memcmp(buf, "fLaC", 4), 0);
    // Moved through the stream, behind the decoder's back, so the next read finds no bytes left.
    ASSERT_EQ(f.stream->seek(f.stream->size(), SEEK_SET), 0);
    n = sizeof buf;
    // At the end: libFLAC's end-of-stream outcome, so the stream ends rather than failing.
    EXPECT_EQ(d.read_callback(buf, &n), FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(d.io_failed);

    // A position past 2 GiB shows as negative: tell fails and shuts the byte side.
    ASSERT_EQ(host_io_seek(&f.pb, 3000000000LL, SEEK_SET), 3000000000LL);
    FLAC__uint64 pos = 0;
    EXPECT_EQ(d.tell_callback(&pos), FLAC__STREAM_DECODER_TELL_STATUS_ERROR);
    // Unlike the end of the stream above, this is a failure that lasts: the read below is refused
    // because of it.
    EXPECT_TRUE(d.io_failed);
    n = sizeof buf;
    EXPECT_EQ(d.read_callback(buf, &n), FLAC__STREAM_DECODER_READ_STATUS_ABORT);
}

} // namespace
