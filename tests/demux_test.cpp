// The input format through the framework: probe, open, packets, end of stream, seek, timestamps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "decoder/flac_decoder.h"
#include "demux/flac_demux.h"
#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace {

// Opens a file for one test and cleans up at its end. Gtest assertions cannot abort a constructor,
// so the outcome is kept in result, and each test asserts it is 0 before it touches ctx, its
// streams or priv().
struct Input {
    explicit Input(const std::string &path)
    {
        load_built_plugin();
        result = host_open_input_file(&ctx, path.c_str());
    }
    ~Input()
    {
        host_free_packet(&pkt);
        host_close_input_file(ctx);
    }
    int read() { return host_read_packet(ctx, &pkt); }
    // Copies the bytes out, so the value still holds after the next read() reuses pkt.
    std::vector<uint8_t> packet() const { return {pkt.data, pkt.data + pkt.size}; }
    // The cast holds only for a file opened by this plugin's format, whose private data is a
    // FlacDemuxContext.
    FlacDemuxContext &priv() const { return *static_cast<FlacDemuxContext *>(ctx->priv_data); }
    AVFormatContext *ctx = nullptr;
    // Zeroed, because the destructor passes it to host_free_packet even when a test never read a
    // packet.
    AVPacket pkt{};
    int result = 0;
};

// 441000 samples at 44100 Hz make 10 s, or 107 full blocks of 4096 and a short one of 2728. The
// static is encoded on the first call, and later calls only copy it.
Fixture ten_seconds()
{
    static const Fixture f = [] {
        FixtureOptions o;
        o.samples = 441000;
        o.compression = 0;
        return build_flac(o);
    }();
    return f;
}

// The score needs more than 1024 bytes and the exact marker at offset 0: 1024 bytes give 0 and
// 1025 give 100.
TEST(Probe, ScoresOnlyMarkedBuffersOverOneKilobyte)
{
    struct Case {
        const char *name;
        int size;
        const char *head;
        int score;
    };
    const Case cases[] = {
        {"1024 bytes", 1024, "fLaC", 0},
        {"1025 bytes", 1025, "fLaC", 100},
        {"2048 bytes", 2048, "fLaC", 100},
        {"upper case", 2048, "FLAC", 0},
        {"ID3v2 first", 2048, "ID3\x04", 0},
        {"empty", 0, "", 0},
    };
    for (const Case &c : cases) {
        // The four spare bytes hold the head even when the size under test is 0. They are not
        // counted in the size handed to the probe.
        std::vector<unsigned char> buf(static_cast<size_t>(c.size) + 4, 0);
        std::memcpy(buf.data(), c.head, std::strlen(c.head));
        AVProbeData pd{"x", buf.data(), c.size};
        EXPECT_EQ(flac_probe(&pd), c.score) << c.name;
    }
}

TEST(Probe, FrameworkSkipsId3v2SoTaggedFilesOpen)
{
    FixtureOptions o;
    o.samples = 20000;
    Fixture fx = build_flac(o);
    std::vector<uint8_t> tagged(110 + fx.bytes.size(), 0);
    // The last four bytes are the ID3v2 size, seven bits each, so 100 fits in the last one. It
    // leaves out these 10 header bytes, which is why the FLAC data starts at 110.
    const uint8_t header[10] = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 100};
    std::copy(header, header + 10, tagged.begin());
    std::copy(fx.bytes.begin(), fx.bytes.end(), tagged.begin() + 110);
    TempFile f(tagged);
    Decoded d = decode_through_framework(f.path);
    ASSERT_EQ(d.open_result, 0);
    EXPECT_EQ(d.joined(), expected_pcm(fx, 16));
    EXPECT_EQ(d.end_code, HOST_ERROR_EOF);
}

TEST(Header, DescribesTheStream)
{
    TempFile f(ten_seconds().bytes);
    Input in(f.path);
    ASSERT_EQ(in.result, 0);
    EXPECT_STREQ(in.ctx->iformat->name, "flac_decore");
    // In microseconds: 10 s. The bit rate below is that of the decoded PCM, 44100 * 2 * 16 =
    // 1411200, not of the compressed file.
    EXPECT_EQ(in.ctx->duration, 10000000);
    EXPECT_EQ(in.ctx->bit_rate, 1411200);
    ASSERT_EQ(in.ctx->nb_streams, 1);
    const AVStream *st = in.ctx->streams[0];
    EXPECT_EQ(st->id, 1);
    EXPECT_EQ(st->start_time, 0);
    EXPECT_EQ(st->need_parsing, 1);
    EXPECT_EQ(st->time_base.den, 100000); // as the framework gave it
    EXPECT_EQ(st->codec->codec_type, CODEC_TYPE_AUDIO);
    EXPECT_EQ(st->codec->codec_id, 0xA0464C44u);
    EXPECT_EQ(std::memcmp(st->codec->codec_name, "flac", 4), 0);
    EXPECT_EQ(st->codec->sample_rate, 44100);
    EXPECT_EQ(st->codec->channels, 2);
    EXPECT_EQ(in.priv().first_packet, 1);
}

TEST(Header, FailedOpensLeaveNothing)
{
    // Probed as FLAC, but no metadata libFLAC can read: the open fails and close finds nothing.
    std::vector<uint8_t> zeros(1025, 0);
    // With the marker and 1025 bytes the probe scores 100, so the failure has to come from the
    // open itself. That is why an unknown-format code would be wrong here.
    std::memcpy(zeros.data(), "fLaC", 4);
    TempFile z(zeros);
    StdoutCapture out;
    Decoded d = decode_through_framework(z.path);
    out.finish();
    EXPECT_LT(d.open_result, 0);
    EXPECT_NE(d.open_result, HOST_ERROR_UNKNOWN_FORMAT);

    // Cut inside STREAMINFO.
    FixtureOptions o;
    o.samples = 20000;
    Fixture fx = build_flac(o);
    // 20 bytes are the marker (4), the block header (4) and 12 of STREAMINFO's 34 bytes.
    std::vector<uint8_t> cut(fx.bytes.begin(), fx.bytes.begin() + 20);
    cut.resize(1100, 0); // long enough to be probed; the zeros are not metadata
    TempFile c(cut);
    EXPECT_LT(decode_through_framework(c.path).open_result, 0);
}

// One stream and how it must end: trailing counts the junk bytes appended after the last frame,
// and end_code is what read() returns once the packets run out.
struct EndCase {
    const char *name;
    uint64_t samples;
    bool total_known;
    size_t trailing;
    int end_code;
};

class EndOfStream : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndOfStream, EveryFrameOnceThenTheEnd)
{
    const EndCase &c = GetParam();
    FixtureOptions o;
    o.samples = c.samples;
    o.total_known = c.total_known;
    Fixture fx = build_flac(o);
    fx.bytes.insert(fx.bytes.end(), c.trailing, 0x33);
    TempFile f(fx.bytes);
    Input in(f.path);
    ASSERT_EQ(in.result, 0);
    std::vector<uint8_t> all;
    size_t packets = 0;
    int n;
    // A positive result is the packet's size in bytes. The result that stops the loop stays in n
    // for the check against end_code.
    while ((n = in.read()) > 0) {
        all.insert(all.end(), in.pkt.data, in.pkt.data + n);
        packets++;
    }
    // One packet per frame: 100000 samples give 24 full blocks and one of 1696, so 25 packets.
    EXPECT_EQ(packets, fx.frame_offsets.size());
    EXPECT_EQ(all, expected_pcm(fx, 16));
    EXPECT_EQ(n, c.end_code);
    EXPECT_EQ(in.read(), c.end_code); // and it stays there
}

// Gtest finds this by argument-dependent lookup, so it must stay in the namespace of EndCase.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndOfStream,
    ::testing::Values(EndCase{"last_frame_short", 100000, true, 0, HOST_ERROR_EOF},
                      EndCase{"exact_blocks", 4096 * 20, true, 0, HOST_ERROR_EOF},
                      EndCase{"smaller_than_read_ahead", 1500, true, 0, HOST_ERROR_EOF},
                      EndCase{"trailing_bytes", 30000, true, 500, HOST_ERROR_EOF},
                      EndCase{"total_unknown", 30000, false, 0, HOST_ERROR_EOF},
                      // Without a stated total, trailing bytes cannot be told from a damaged tail.
                      EndCase{"total_unknown_trailing_bytes", 30000, false, 500, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Packets, CrcErrorAfterTheFirstPacketEndsSilently)
{
    FixtureOptions o;
    o.samples = 40000;
    Fixture fx = build_flac(o);
    // Frames count from 0, and the byte before frame 3 is the last of frame 2. Two packets
    // therefore come out whole before the third read fails.
    fx.bytes[fx.frame_offsets[3] - 1] ^= 0x01; // CRC-16 of frame 2
    TempFile f(fx.bytes);
    Input in(f.path);
    ASSERT_EQ(in.result, 0);
    StdoutCapture out;
    EXPECT_GT(in.read(), 0);
    EXPECT_GT(in.read(), 0);
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(host_seek_frame(in.ctx, 0, 0, 0), HOST_ERROR_FAILED); // a seek does not bring decoding back, and says so
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(out.finish(), "");
}

// The depth is refused at the first read, not at the open, so the header fields are still filled
// in.
TEST(Packets, TwentyFourBitStreamOpensButGivesNoPacket)
{
    FixtureOptions o;
    o.bits = 24;
    o.samples = 10000;
    TempFile f(build_flac(o).bytes);
    Input in(f.path);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.ctx->bit_rate, 24 * 2 * 44100);
    EXPECT_EQ(in.read(), -1);
}

TEST(Seek, TargetComputation)
{
    const double duration = 10.0;
    const uint64_t total = 441000;
    struct Case {
        int64_t t;
        uint64_t target;
    };
    for (Case c : {Case{500000, 220500}, Case{1000000, 0}, Case{999999, 0}, Case{-100000, 0}, Case{0, 0},
                   Case{10, 4}, Case{INT64_MAX, 0}, Case{INT64_MIN, 0}})
        EXPECT_EQ(flac_seek_target(c.t, duration, total), c.target) << c.t;
    EXPECT_EQ(flac_seek_target(500000, 0.0, 0), 0u);                 // no total: always sample 0
    EXPECT_EQ(flac_seek_target(500000, INFINITY, 441000), 0u);       // rate 0
    EXPECT_EQ(flac_seek_target(500000, NAN, 0), 0u);
}

TEST(Seek, OutputStartsExactlyAtTheTarget)
{
    const Fixture &fx = ten_seconds();
    TempFile f(fx.bytes);
    Input in(f.path);
    ASSERT_EQ(in.result, 0);
    ASSERT_GT(in.read(), 0);
    struct Case {
        int64_t t;
        uint64_t sample;
    };
    for (Case c : {Case{500000, 220500}, Case{999999, 0}, Case{-100000, 0}, Case{123457, 54445}, Case{1000000, 0}}) {
        EXPECT_EQ(host_seek_frame(in.ctx, 0, c.t, 0), 0);
        // The stream's clock takes the time asked for, even where the target fell back to sample
        // 0.
        EXPECT_EQ(in.ctx->streams[0]->cur_dts, c.t);
        // The first packet holds the rest of the target's block; the next one starts a block.
        ASSERT_GT(in.read(), 0);
        std::vector<uint8_t> got = in.packet();
        // Sample 220500 lies 3412 into its block, so the first packet holds 684 samples. For
        // sample 0 it is a whole block of 4096.
        uint64_t first_len = 4096 - c.sample % 4096;
        EXPECT_EQ(got, expected_pcm(fx, 16, c.sample, first_len)) << c.t;
        ASSERT_GT(in.read(), 0);
        EXPECT_EQ(in.packet(), expected_pcm(fx, 16, c.sample + first_len, 4096)) << c.t;
    }
}

TEST(Seek, UnknownTotalGoesToTheStart)
{
    FixtureOptions o;
    o.samples = 30000;
    o.total_known = false;
    Fixture fx = build_flac(o);
    TempFile f(fx.bytes);
    Input in(f.path);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.ctx->duration, 0);
    // Moves three blocks in, so that the packet after the seek can match sample 0 only if the
    // stream really went back.
    for (int i = 0; i < 3; i++)
        ASSERT_GT(in.read(), 0);
    EXPECT_EQ(host_seek_frame(in.ctx, 0, 50000, 0), 0);
    EXPECT_EQ(in.ctx->streams[0]->cur_dts, 50000);
    ASSERT_GT(in.read(), 0);
    EXPECT_EQ(in.packet(), expected_pcm(fx, 16, 0, 4096));
}

TEST(Header, ZeroSampleRateGivesZeroDuration)
{
    FixtureOptions o;
    o.samples = 20000;
    Fixture fx = build_flac(o);
    // Only the header is changed, after encoding. Duration and bit rate must come out as 0
    // although the sample total is known.
    set_streaminfo_rate(fx.bytes, 0);
    TempFile f(fx.bytes);
    Input in(f.path);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.ctx->duration, 0);
    EXPECT_EQ(in.ctx->bit_rate, 0);
    EXPECT_EQ(host_seek_frame(in.ctx, 0, 50000, 0), HOST_ERROR_FAILED); // nothing undefined on the way
}

TEST(Timestamp, FollowsTheRateOfTheLatestFrame)
{
    TempFile f(ten_seconds().bytes);
    Input in(f.path);
    ASSERT_EQ(in.result, 0);
    int64_t pos = 882000;
    EXPECT_EQ(flac_read_timestamp(in.ctx, 0, &pos, 0), 0); // no frame decoded yet
    ASSERT_GT(in.read(), 0);
    EXPECT_EQ(flac_read_timestamp(in.ctx, 0, &pos, 0), 226);
    EXPECT_EQ(pos, 882000);
    // A position this large would overflow a plain multiplication; the result must not turn
    // negative.
    int64_t big = INT64_MAX;
    EXPECT_GE(flac_read_timestamp(in.ctx, 0, &big, 0), 0);
}

} // namespace
