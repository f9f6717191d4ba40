// The MD5 signature: test and convert judge it, and only a whole stream is checked.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t MD5_AT = 8 + 18; // in STREAMINFO's body, after "fLaC" and the block header

TEST(Md5, TestAndConvertJudgeTheSignature)
{
    TempDir dir;
    Fixture good = fixture(1, 8, 30001); // 8-bit: the signature covers the signed values
    Fixture crc = good;
    crc.bytes[crc.frame_offsets[3] - 1] ^= 1;
    Fixture altered = good;
    altered.bytes[MD5_AT + 5] ^= 0x40;
    Fixture unsigned_md5 = good;
    std::fill(unsigned_md5.bytes.begin() + MD5_AT, unsigned_md5.bytes.begin() + MD5_AT + 16, 0);
    TempFile g(good.bytes), c(crc.bytes), a(altered.bytes), z(unsigned_md5.bytes);

    CommandResult t = mediaconv("test -j 2 " + q(g.path) + " " + q(c.path) + " " + q(a.path) + " " + q(z.path));
    EXPECT_EQ(t.exit_code, 1);
    EXPECT_EQ(t.out, g.path + ": ok\n" + c.path + ": error: decoding stopped at 0.18576 s (sample 8192 of 30001)\n" + a.path +
                         ": error: MD5 mismatch: the decoded audio differs from the file's signature\n" + z.path +
                         ": ok (no MD5 signature)\n");
    EXPECT_EQ(mediaconv("test " + q(g.path) + " " + q(z.path)).exit_code, 0);

    const std::string out = dir.path + "/a.wav";
    CommandResult r = mediaconv("convert -q " + q(a.path) + " -o " + out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mediaconv: " + a.path + ": MD5 mismatch: the decoded audio differs from the file's signature\n");
    EXPECT_TRUE(fs::is_empty(dir.path));
    ASSERT_EQ(mediaconv("convert -q --no-verify " + q(a.path) + " -o " + out).exit_code, 0);
    EXPECT_EQ(wav_data(out), expected_pcm(good, 8));
    // A part of the stream is not what the signature covers.
    EXPECT_EQ(mediaconv("convert -q -f --start 0.1 " + q(a.path) + " -o " + out).exit_code, 0);
    ASSERT_EQ(mediaconv("convert -q -f " + q(z.path) + " -o " + out).exit_code, 0);
    // Streaming: the data goes out, then the verdict.
    CommandResult s =
        run_command("((" + q(MC) + " convert -q " + q(a.path) + " -o - --format raw; echo \"rc=$?\") | tail -c 5)");
    EXPECT_EQ(s.out, "rc=1\n");
}

TEST(Md5, AStartAtZeroOrAnEndPastTheEndStillChecksTheWhole)
{
    Fixture fx = build_flac(2, 16, 44100);
    fx.bytes[30] ^= 0xFF; // the signature no longer matches
    TempFile in(fx.bytes);
    TempDir dir;
    for (const char *args : {"--start 0", "--end 1", "--end 100", "--start 0 --duration 5"}) {
        CommandResult r = mediaconv("convert -q " + q(in.path) + " -o " + q(dir.path + "/o.wav") + " " + args);
        EXPECT_EQ(r.exit_code, 1) << args;
        EXPECT_NE(r.err.find("MD5 mismatch"), std::string::npos) << args << r.err;
        EXPECT_FALSE(fs::exists(dir.path + "/o.wav"));
    }
}

} // namespace
