// Clips to the exact sample: --start, --end and --duration, seeks at every rate, past the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/input/plugin_conventions.h"
#include "demux/flac_demux.h"
#include "input/input.h"
#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// Covers both ways to reach a start. A stream with a stated length is sought, while one without is
// decoded from its first sample. Each half has a start inside the stream and one beyond it.
TEST(Convert, StartSeeksToTheSample)
{
    Fixture fx = build_flac(2, 16, 441000);
    TempFile in(fx.bytes);
    TempDir dir;
    std::string out = dir.path + "/s.wav";
    CommandResult r = mediaconv("convert " + shell_quote(in.path) + " -o " + out + " --start 1.5");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // 1.5 s at 44100 Hz is sample 66150. No count is given, so the comparison runs on to the last
    // of the 441000 samples.
    EXPECT_EQ(wav_data(out), expected_pcm(fx, 16, 66150));

    // 10 s is exactly sample 441000, one after the last. A start equal to the length therefore
    // already counts as past the end, and the run must leave no output file behind.
    CommandResult past = mediaconv("convert " + shell_quote(in.path) + " -o " + dir.path + "/p.wav --start 10");
    EXPECT_EQ(past.exit_code, 1);
    EXPECT_NE(past.err.find("past the end"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path + "/p.wav"));

    // Without a stated length there is no seek: the start is decoded and passed over.
    FixtureOptions o;
    // 30000 samples last about 0.68 s, so the start at 0.1 s (sample 4410) falls inside the stream
    // and the one at 2 s falls beyond it.
    o.samples = 30000;
    o.total_known = false;
    Fixture unknown_fx = build_flac(o);
    TempFile unknown(unknown_fx.bytes);
    CommandResult u = mediaconv("convert " + shell_quote(unknown.path) + " -o " + dir.path + "/u.wav --start 0.1");
    EXPECT_EQ(u.exit_code, 0) << u.err;
    EXPECT_EQ(wav_data(dir.path + "/u.wav"), expected_pcm(unknown_fx, 16, 4410));
    // With no stated total the end only shows up while decoding. The failure comes later than for
    // a known length, but must still leave no file.
    CommandResult beyond = mediaconv("convert " + shell_quote(unknown.path) + " -o " + dir.path + "/b.wav --start 2");
    EXPECT_EQ(beyond.exit_code, 1);
    EXPECT_NE(beyond.err.find("at or past the end"), std::string::npos) << beyond.err;
    EXPECT_FALSE(fs::exists(dir.path + "/b.wav"));
}

// Asks the plugin first where a half-sample start lands, then uses that answer as the expected
// first sample of the clips made by the command.
TEST(Clip, EndAndDurationGiveExactlyTheSamplesAsked)
{
    Fixture fx = build_flac(2, 16, 441000);
    TempFile in(fx.bytes);
    TempDir dir;
    // 0.035 s at 44.1 kHz is sample 1543.5: the plugin's seek decides where it lands.
    load_built_plugin();
    AVFormatContext *ctx = nullptr;
    ASSERT_EQ(host_open_input_file(&ctx, in.path.c_str()), 0);
    AVPacket pkt{};
    // 3500 stands for 0.035 s, so timestamps here count steps of 1/100000 s.
    ASSERT_GE(host_seek_frame(ctx, 0, 3500, 0), 0);
    int n = host_read_packet(ctx, &pkt);
    ASSERT_GT(n, 0);
    // A stereo 16-bit sample takes 4 bytes, so n / 4 samples remain in the 4096-sample block. If n
    // is 10212, that is 2553 samples and the seek landed on 1543.
    const uint64_t landed = 4096 - static_cast<uint64_t>(n) / 4; // the rest of the first block
    host_free_packet(&pkt);
    host_close_input_file(ctx);
    // Either neighbour of 1543.5 is accepted here. What matters below is that the converter agrees
    // with the plugin.
    ASSERT_TRUE(landed == 1543 || landed == 1544) << landed;

    // The range of samples the output must hold, counted from the start of the stream. A count of
    // 0 marks a clip that must be refused.
    struct Case {
        std::string args;
        uint64_t first, count;
    };
    // A duration counts from the landing sample, so 0.1 s is 4410 samples wherever it lands, while
    // an end is absolute and leaves 44100 - landed. The clip from 9 s to 10 s stops exactly on the
    // last sample, 396900 + 44100 = 441000. 0.00001 s is 0.441 of a sample, which leaves nothing
    // to write.
    for (const Case &c : {Case{"--start 0.035 --duration 0.1", landed, 4410},
                          Case{"--start 0.035 --end 1", landed, 44100 - landed},
                          Case{"--end 0.5", 0, 22050},
                          Case{"--start 9 --end 10", 396900, 44100},
                          Case{"--duration 0.00001", 0, 0}}) {
        std::string out = dir.path + "/c.wav";
        // The cases share one output name, hence -f.
        CommandResult r = mediaconv("convert -q -f " + q(in.path) + " -o " + out + " " + c.args);
        if (c.count == 0) {
            EXPECT_EQ(r.exit_code, 1) << c.args;
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << c.args << r.err;
        EXPECT_EQ(wav_data(out), expected_pcm(fx, 16, c.first, c.count)) << c.args;
    }
    {
        // Wrong for any file: a usage error, before one is read.
        const char *args = "--start 2 --end 1";
        // The whole of stderr is compared, so the message must be the only thing printed.
        CommandResult r = mediaconv("convert -q " + q(in.path) + " -o " + dir.path + "/x.wav " + args);
        EXPECT_EQ(r.exit_code, 2) << args;
        EXPECT_EQ(r.err, "mediaconv: --end 1 is not after the start (2)\n");
        EXPECT_FALSE(fs::exists(dir.path + "/x.wav"));
    }
    // An end and a duration may not be given together, even when, as here, both describe the same
    // clip.
    EXPECT_EQ(mediaconv("convert -q " + q(in.path) + " -o " + dir.path + "/x.wav --end 1 --duration 1").exit_code, 2);
}

// An end beyond the stream is cut to the stream's end and still succeeds, whether or not the
// length was stated.
TEST(Clip, PastTheEndIsTheEndAndUnknownLengthsDecodeAndSkip)
{
    Fixture fx = build_flac(2, 16, 44100);
    TempFile known(fx.bytes);
    FixtureOptions o;
    o.samples = 44100;
    o.total_known = false;
    // Same layout as the known file apart from the missing total. Both are compared with fx's
    // samples below, so the two fixtures must carry the same signal.
    Fixture ufx = build_flac(o);
    TempFile unknown(ufx.bytes);
    TempDir dir;
    struct Case {
        const char *name;
        std::string input, args;
        uint64_t first, count;
        bool note; // one line on stderr says the end asked for is past the end
    };
    // The stream lasts 1 s. A start at 0.25 s is sample 11025, leaving 33075, or 11025 when the
    // end is 0.5 s. An end of exactly 1 s is not past the end, so it brings no note.
    const Case cases[] = {
        {"duration_past", known.path, "--duration 100", 0, 44100, true},
        {"end_past", known.path, "--start 0.5 --end 100", 22050, 22050, true},
        {"end_at_the_end", known.path, "--end 1", 0, 44100, false},
        {"unknown_start", unknown.path, "--start 0.25", 11025, 33075, false},
        {"unknown_start_end", unknown.path, "--start 0.25 --end 0.5", 11025, 11025, false},
        {"unknown_end_past", unknown.path, "--end 100", 0, 44100, true},
    };
    for (const Case &c : cases) {
        const std::string out = dir.path + "/" + c.name + ".wav";
        CommandResult r = mediaconv("convert -q " + q(c.input) + " -o " + q(out) + " " + c.args);
        ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
        EXPECT_EQ(wav_data(out), expected_pcm(fx, 16, c.first, c.count)) << c.name;
        // The note must come through even under -q, and a clip that fits must print nothing.
        EXPECT_EQ(r.err.empty(), !c.note) << c.name << r.err;
        if (c.note) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find("is past the end of the stream (1 s): the output ends there"), std::string::npos) << r.err;
        }
    }
}

// A SEEKTABLE whose points lead nowhere: libFLAC's seeks fail, though every frame decodes.
std::vector<uint8_t> with_damaged_seek_table(const Fixture &fx)
{
    std::vector<uint8_t> body;
    // Appends the low n bytes of v, most significant first, as FLAC metadata stores numbers:
    // be(4096, 2) adds 0x10 0x00.
    auto be = [&](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; i--)
            body.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // One 18-byte point for every tenth frame: first sample, byte offset from the first frame,
    // samples in the frame. The sample number holds only for fixed blocks of 4096, where frame 10
    // starts at sample 40960.
    for (size_t k = 0; k < fx.frame_offsets.size(); k += 10) {
        be(k * 4096, 8);
        // Sample numbers stay right and ascending. Only the offsets are moved, a billion bytes on,
        // far outside the file.
        be(fx.frame_offsets[k] - fx.audio_offset + 1000000000ull, 8);
        be(4096, 2);
    }
    // Works on a copy, so the caller's fixture keeps its offsets and samples for the comparison.
    Fixture f = fx;
    insert_metadata_block(f, metadata_block(3, body));
    return f.bytes;
}

TEST(Seek, ADamagedSeekTableStillGivesTheClip)
{
    FixtureOptions o = layout_options({"", 2, 16, 44100, 4096, 44100 * 12 + 99});
    o.compression = 1;
    Fixture fx = build_flac(o);
    TempFile in(with_damaged_seek_table(fx));
    TempDir dir;
    ASSERT_EQ(run_command("flac -s -t " + q(in.path)).exit_code, 0); // the file itself is sound
    // One job and eight must produce the same clip despite the bad table.
    for (const char *jobs : {"1", "8"}) {
        const std::string out = dir.path + "/o" + jobs + ".wav";
        CommandResult r = mediaconv("convert -q -j " + std::string(jobs) + " --start 3.456 " + q(in.path) + " -o " + q(out));
        ASSERT_EQ(r.exit_code, 0) << jobs << r.err;
        // 3.456 s × 44100 is 152409.6, which rounds to sample 152410.
        EXPECT_EQ(wav_data(out), expected_pcm(fx, 16, 152410)) << jobs;
    }
}

const unsigned RATES[] = {8000, 11025, 44100, 48000, 96000, 192000};

// The host works out where a seek will land without asking the plugin, so the two calculations
// have to agree for every timestamp tried.
TEST(SeekArithmetic, HostAndPluginLandOnTheSameSample)
{
    for (unsigned rate : RATES) {
        // About 3 s, 10 minutes and 2 hours, each a little off a whole second so that the duration
        // passed as a double is not a round number.
        for (int64_t total : {int64_t{rate} * 3 + 77, int64_t{rate} * 600 + 1, int64_t{rate} * 7200 - 3}) {
            const double duration = static_cast<double>(total) / rate;
            // Every timestamp of the first second and steps across the whole stream, halves included.
            for (int64_t t = 0; t * rate / STREAM_TIME_BASE < total; t += t < STREAM_TIME_BASE ? 1 : 997) {
                const int64_t host = seek_landing(t, total, static_cast<int>(rate));
                const uint64_t plugin = flac_seek_target(t, duration, static_cast<uint64_t>(total));
                if (host >= total)
                    continue; // the plugin's 0 past the end: never asked for
                ASSERT_EQ(static_cast<uint64_t>(host), plugin) << rate << " Hz, total " << total << ", t " << t;
            }
        }
    }
}

class ExactSeek : public ::testing::TestWithParam<unsigned> {};

// Seeks, decodes at least 3000 samples or up to the end, and compares them with the fixture from
// the requested sample on.
TEST_P(ExactSeek, TheNextByteIsTheSampleAskedFor)
{
    const unsigned rate = GetParam();
    FixtureOptions o = layout_options({"", 2, 16, rate, 4096, uint64_t{rate} * 2 + 333});
    o.compression = 1;
    Fixture fx = build_flac(o);
    TempFile in(fx.bytes);
    load_built_plugin();
    InputFile file;
    Failure reason;
    ASSERT_TRUE(file.open(in.path, reason) && file.open_codec(reason)) << reason.message;
    const int64_t total = static_cast<int64_t>(o.samples);
    std::vector<uint8_t> buf(1 << 20);
    // Out of order on one instance: each seek stands on its own.
    for (int64_t sample : {int64_t{12345}, int64_t{1}, int64_t{0}, int64_t{4095}, int64_t{4096}, int64_t{rate},
                           int64_t{rate} + 1, total - 1, int64_t{7}, total / 2 + 3}) {
        // 4095 and 4096 sit on either side of a block boundary, 12345 is 57 samples into the
        // fourth block, and total - 1 leaves a single sample to read.
        ASSERT_TRUE(file.seek_to_sample(sample)) << sample;
        size_t got = 0;
        while (got < 3000 * 4) {
            int n = file.next_packet();
            if (n <= 0)
                break;
            n = file.decode(buf.data() + got, n);
            ASSERT_GE(n, 0);
            got += static_cast<size_t>(n);
        }
        // Near the end fewer than 3000 samples remain; for total - 1 the count is 1.
        const uint64_t count = std::min<uint64_t>(3000, static_cast<uint64_t>(total - sample));
        ASSERT_GE(got, count * 4) << sample;
        // Decoding goes by whole packets and may overshoot, so only the first count * 4 bytes are
        // compared.
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(count * 4)),
                  expected_pcm(fx, 16, static_cast<uint64_t>(sample), count))
            << rate << " Hz, sample " << sample;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ExactSeek, ::testing::ValuesIn(RATES),
                         [](const auto &info) { return std::to_string(info.param) + "Hz"; });

} // namespace
