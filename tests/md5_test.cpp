// The MD5 signature: test and convert judge it, only a whole stream is checked, and the verdict
// says what the decode found.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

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

TEST(Md5, OkOnlyForAWholeStreamThatMatched)
{
    // A failed file's audio was not all decoded: its verdict is unchecked, never ok.
    TempDir dir;
    Fixture good = fixture(2, 16, 50000);
    Fixture damaged = good;
    damaged.bytes[damaged.frame_offsets[6] + 30] ^= 0x21;
    std::vector<uint8_t> cut(good.bytes.begin(), good.bytes.begin() + static_cast<long>(good.frame_offsets[8] + 100));
    Fixture shorter = good; // states more than it holds
    set_streaminfo_total(shorter.bytes, 60000);
    Fixture altered = good;
    altered.bytes[MD5_AT + 2] ^= 1;
    ASSERT_EQ(run_command("mknod " + q(dir.path + "/full") + " c 1 7").exit_code, 0); // writes fail there
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        std::string options;
        const char *md5, *status;
    };
    const Case cases[] = {
        {"whole", good.bytes, "", "ok", "ok"},
        {"damaged", damaged.bytes, "", "unchecked", "failed"},
        {"cut_short", cut, "", "unchecked", "failed"},
        {"short_of_its_total", shorter.bytes, "", "unchecked", "failed"},
        {"mismatch", altered.bytes, "", "mismatch", "failed"},
        {"a_clip", good.bytes, "--start 0.1", "unchecked", "ok"},
        {"not_asked", good.bytes, "--no-verify", "unchecked", "ok"},
        // Writing fails at once, and decoding stops: a long file, more than the writer holds.
        {"output_fails", {}, "", "unchecked", "failed"},
        // Writing fails once all is decoded (the writer held it all): the decode's verdict stands.
        {"output_fails_after", good.bytes, "", "ok", "failed"},
    };
    for (const Case &c : cases) {
        const std::string in = dir.path + "/" + c.name + ".flac";
        if (c.bytes.empty())
            encode_noise_file(in, 30, 3);
        else
            write_bytes(in, c.bytes);
        const bool to_full = std::string(c.name).starts_with("output_fails");
        const std::string out = to_full ? dir.path + "/full" : dir.path + "/" + c.name + ".wav";
        CommandResult r = mediaconv("convert -q -j 4 -f " + c.options + " " + q(in) + " -o " + q(out) + " --report -");
        std::vector<nlohmann::json> records = lines_of(r.out);
        ASSERT_EQ(records.size(), 2u) << c.name << r.err;
        EXPECT_EQ(records[0]["md5"], c.md5) << c.name;
        EXPECT_EQ(records[0]["status"], c.status) << c.name;
        if (c.options.empty() && !to_full) {
            records = lines_of(mediaconv("test " + q(in) + " --report -").out);
            ASSERT_EQ(records.size(), 2u) << c.name;
            EXPECT_EQ(records[0]["md5"], c.md5) << c.name << " (test)";
        }
    }
}

} // namespace
