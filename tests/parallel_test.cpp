// One file decoded by several workers: the same bytes as in order, for every layout, and the
// same failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "decode/decode.h"
#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// Each long enough for several segments of whole seconds, and never a whole number of blocks:
// the last frame is short.
const Layout LAYOUTS[] = {
    {"mono8_8k", 1, 8, 8000, 4096, 8000 * 250 + 77},
    {"stereo16_44k", 2, 16, 44100, 4096, 44100 * 13 + 1001},
    {"stereo16_44k_block16384", 2, 16, 44100, 16384, 44100 * 13 + 5},
    {"six16_96k_block192", 6, 16, 96000, 192, 96000 * 3 + 100},
    {"eight16_192k_block16384", 8, 16, 192000, 16384, 192000 * 3 + 333},
};

Fixture layout_fixture(const Layout &l)
{
    FixtureOptions o = layout_options(l);
    o.compression = 1;
    return build_flac(o);
}

class Parallel : public ::testing::TestWithParam<Layout> {};

TEST_P(Parallel, EightWorkersWriteWhatOneWrites)
{
    const Layout &l = GetParam();
    Fixture fx = layout_fixture(l);
    TempFile in(fx.bytes);
    TempDir dir;

    // The file is cut: the plan has several segments, each starting where its seek lands.
    load_built_plugin();
    InputFile file;
    Failure reason;
    ASSERT_TRUE(file.open(in.path, reason)) << reason.message;
    std::vector<Segment> plan = plan_segments(file, Span{}, 8, static_cast<int64_t>(fx.bytes.size()));
    ASSERT_GE(plan.size(), 3u);
    EXPECT_EQ(plan.front().first, 0);
    EXPECT_FALSE(plan.back().end); // to the end of the stream
    for (size_t k = 1; k < plan.size(); k++) {
        EXPECT_EQ(plan[k].first % l.rate, 0) << "whole seconds";
        EXPECT_GE(plan[k].lead, 1024); // decoded before it, and compared
        EXPECT_EQ(plan[k - 1].end, plan[k].first);
    }

    for (const std::string &options : {std::string(""), std::string(" --start 1.23457")}) {
        const std::string one = dir.path + "/one.wav", eight = dir.path + "/eight.wav";
        CommandResult a = mediaconv("convert -q -f -j 1 " + q(in.path) + " -o " + one + options);
        CommandResult b = mediaconv("convert -q -f -j 8 " + q(in.path) + " -o " + eight + options);
        ASSERT_EQ(a.exit_code, 0) << a.err;
        ASSERT_EQ(b.exit_code, 0) << b.err;
        EXPECT_EQ(read_file(eight), read_file(one)) << options;
        if (options.empty()) {
            EXPECT_EQ(wav_data(eight), expected_pcm(fx, l.bits));
        }
    }
    // Raw through a pipe, and the check of mediaconv test, the same way.
    CommandResult raw = run_command("(" + q(MC) + " convert -q -j 8 " + q(in.path) + " -o - --format raw | cat > " +
                                    dir.path + "/p.raw)");
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    EXPECT_EQ(read_file(dir.path + "/p.raw"), expected_pcm(fx, l.bits));
    EXPECT_EQ(mediaconv("test -j 8 " + q(in.path)).out, in.path + ": ok\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, Parallel, ::testing::ValuesIn(LAYOUTS),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ParallelFallback, UnknownTotalAndShortFilesDecodeInOrder)
{
    FixtureOptions o;
    o.samples = 44100 * 13 + 7;
    o.total_known = false;
    Fixture unknown = build_flac(o);
    TempFile u(unknown.bytes);
    load_built_plugin();
    InputFile file;
    Failure reason;
    ASSERT_TRUE(file.open(u.path, reason));
    EXPECT_EQ(plan_segments(file, Span{}, 8, static_cast<int64_t>(unknown.bytes.size())).size(), 1u);
    TempDir dir;
    ASSERT_EQ(mediaconv("convert -q -j 8 " + q(u.path) + " -o " + dir.path + "/u.wav").exit_code, 0);
    EXPECT_EQ(wav_data(dir.path + "/u.wav"), expected_pcm(unknown, 16));

    o.samples = 44100 * 3;
    o.total_known = true;
    TempFile short_file(build_flac(o).bytes);
    InputFile s;
    ASSERT_TRUE(s.open(short_file.path, reason));
    EXPECT_EQ(plan_segments(s, Span{}, 8, 0).size(), 1u); // under two segments
    EXPECT_EQ(plan_segments(s, Span{}, 1, 0).size(), 1u);
}

TEST(ParallelLength, FramesPastTheStatedTotalAreAllWritten)
{
    // 13 s of frames that claim 9 s: the last segment runs to the end of the stream.
    Fixture fx = layout_fixture(LAYOUTS[1]);
    Fixture claims_less = fx;
    set_streaminfo_total(claims_less.bytes, 44100 * 9);
    std::fill(claims_less.bytes.begin() + 26, claims_less.bytes.begin() + 42, 0); // no signature to judge
    TempFile in(claims_less.bytes);
    TempDir dir;
    CommandResult r = mediaconv("convert -q -j 8 " + q(in.path) + " -o " + dir.path + "/o.raw");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir.path + "/o.raw"), expected_pcm(fx, 16));
}

TEST(ParallelLength, OtherFramesAfterTheStreamAreNeverSeekedInto)
{
    // Two streams in one file, or one stream twice: seeks can fall into the second, whose frames
    // number their samples from 0 again. Only the first stream is the audio, as -j 1 decodes it.
    Fixture a = layout_fixture(LAYOUTS[1]);
    FixtureOptions o;
    o.samples = LAYOUTS[1].samples;
    o.compression = 1;
    o.signal = [](unsigned c, uint64_t i) { return static_cast<int32_t>((i * (c + 3) * 7919) % 20000) - 10000; };
    Fixture b = build_flac(o);
    TempDir dir;
    for (const auto &[name, second] : {std::pair{"other", &b}, std::pair{"same", &a}}) {
        std::vector<uint8_t> bytes = a.bytes;
        bytes.insert(bytes.end(), second->bytes.begin(), second->bytes.end());
        TempFile in(bytes);
        for (const char *verify : {"", " --no-verify"}) {
            const std::string out = dir.path + "/o.raw";
            CommandResult r = mediaconv("convert -q -f -j 8" + std::string(verify) + " " + q(in.path) + " -o " + out);
            ASSERT_EQ(r.exit_code, 0) << name << verify << r.err;
            EXPECT_EQ(read_file(out), expected_pcm(a, 16)) << name << verify;
        }
    }
}

TEST(ParallelFallback, AFileFarLargerThanItsAudioIsDecodedInOrder)
{
    // Seeks would search the padding for frames.
    Fixture fx = layout_fixture(LAYOUTS[1]);
    std::vector<uint8_t> padded = fx.bytes;
    padded.resize(padded.size() + (12 << 20), 0);
    TempFile in(padded);
    load_built_plugin();
    InputFile file;
    Failure reason;
    ASSERT_TRUE(file.open(in.path, reason));
    EXPECT_EQ(plan_segments(file, Span{}, 8, static_cast<int64_t>(padded.size())).size(), 1u);
    EXPECT_GT(plan_segments(file, Span{}, 8, static_cast<int64_t>(fx.bytes.size())).size(), 1u);
    TempDir dir;
    ASSERT_EQ(mediaconv("convert -q -j 8 " + q(in.path) + " -o " + dir.path + "/o.raw").exit_code, 0);
    EXPECT_EQ(read_file(dir.path + "/o.raw"), expected_pcm(fx, 16));
}

TEST(ParallelErrors, DamagedMiddleFrameFailsAsInOrder)
{
    Fixture fx = layout_fixture(LAYOUTS[1]);
    const size_t frame = fx.frame_offsets.size() / 2;
    fx.bytes[fx.frame_offsets[frame + 1] - 1] ^= 1; // its CRC
    TempFile in(fx.bytes);
    TempDir dir;
    CommandResult one = mediaconv("convert -q -j 1 " + q(in.path) + " -o " + dir.path + "/o.wav");
    CommandResult eight = mediaconv("convert -q -j 8 " + q(in.path) + " -o " + dir.path + "/o.wav");
    EXPECT_EQ(one.exit_code, 1);
    EXPECT_EQ(eight.exit_code, 1);
    char at[64];
    std::snprintf(at, sizeof at, "%.5f", static_cast<double>(frame * 4096) / 44100);
    std::string seconds = at;
    seconds.erase(seconds.find_last_not_of('0') + 1);
    const std::string line = "mediaconv: " + in.path + ": decoding stopped at " + seconds + " s (sample " +
                             std::to_string(frame * 4096) + " of " + std::to_string(LAYOUTS[1].samples) + ")\n";
    EXPECT_NE(one.err.find(line), std::string::npos) << one.err;
    EXPECT_NE(eight.err.find(line), std::string::npos) << eight.err;
    EXPECT_EQ(eight.out, "");
    EXPECT_TRUE(fs::is_empty(dir.path));

    // In a batch, the damaged file fails alone.
    TempDir src, dst;
    Fixture good = layout_fixture(LAYOUTS[2]);
    std::FILE *f = std::fopen((src.path + "/bad.flac").c_str(), "wb");
    std::fwrite(fx.bytes.data(), 1, fx.bytes.size(), f);
    std::fclose(f);
    f = std::fopen((src.path + "/good.flac").c_str(), "wb");
    std::fwrite(good.bytes.data(), 1, good.bytes.size(), f);
    std::fclose(f);
    CommandResult batch = mediaconv("convert -q -j 8 -d " + dst.path + " " + src.path + "/bad.flac " + src.path + "/good.flac");
    EXPECT_EQ(batch.exit_code, 1);
    EXPECT_NE(batch.err.find(src.path + "/bad.flac: decoding stopped at"), std::string::npos) << batch.err;
    EXPECT_FALSE(fs::exists(dst.path + "/bad.wav"));
    EXPECT_EQ(wav_data(dst.path + "/good.wav"), expected_pcm(good, 16));
}

} // namespace
