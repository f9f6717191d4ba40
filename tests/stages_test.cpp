// The host's stages against the plugin and the peers: seek arithmetic, exact seeks at every
// rate, the metadata reader (speaker masks as flac -d writes them, info's keys), progress.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>

#include "app/input/plugin_conventions.h"
#include "demux/flac_demux.h"
#include "input/input.h"
#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace {

// Shared by the seek arithmetic loop and the ExactSeek suite, so a rate added here is tested in
// both.
const unsigned RATES[] = {8000, 11025, 44100, 48000, 96000, 192000};

TEST(SeekArithmetic, HostAndPluginLandOnTheSameSample)
{
    for (unsigned rate : RATES) {
        // The totals miss a whole second on purpose of the division below: 44100 * 3 + 77 = 132377
        // samples is about 3.0017 s, a duration the plugin gets as a rounded double.
        for (int64_t total : {int64_t{rate} * 3 + 77, int64_t{rate} * 600 + 1, int64_t{rate} * 7200 - 3}) {
            const double duration = static_cast<double>(total) / rate;
            // Every timestamp of the first second and steps across the whole stream, halves included.
            for (int64_t t = 0; t * rate / STREAM_TIME_BASE < total; t += t < STREAM_TIME_BASE ? 1 : 997) {
                const int64_t host = seek_landing(t, total, static_cast<int>(rate));
                const uint64_t plugin = flac_seek_target(t, duration, static_cast<uint64_t>(total));
                // The loop bound truncates, so a last timestamp can pass it and still land on
                // total once the landing is rounded up; such a pair is not compared.
                if (host >= total)
                    continue; // the plugin's 0 past the end: never asked for
                ASSERT_EQ(static_cast<uint64_t>(host), plugin) << rate << " Hz, total " << total << ", t " << t;
            }
        }
    }
}

class ExactSeek : public ::testing::TestWithParam<unsigned> {};

TEST_P(ExactSeek, TheNextByteIsTheSampleAskedFor)
{
    const unsigned rate = GetParam();
    // At 44100 Hz this makes 88533 samples, so the list below covers both ends, the neighbours
    // 4095 and 4096, and points past one second.
    FixtureOptions o = layout_options({"", 2, 16, rate, 4096, uint64_t{rate} * 2 + 333});
    o.compression = 1;
    Fixture fx = build_flac(o);
    TempFile in(fx.bytes);
    load_built_plugin();
    InputFile file;
    Failure reason;
    // The && stops at the first failure, so reason holds the message of the step that failed.
    ASSERT_TRUE(file.open(in.path, reason) && file.open_codec(reason)) << reason.message;
    const int64_t total = static_cast<int64_t>(o.samples);
    // decode is given no capacity, so the room has to be ample: got is below 12000 before each
    // call, which leaves over a million bytes for one packet.
    std::vector<uint8_t> buf(1 << 20);
    // Out of order on one instance: each seek stands on its own.
    for (int64_t sample : {int64_t{12345}, int64_t{1}, int64_t{0}, int64_t{4095}, int64_t{4096}, int64_t{rate},
                           int64_t{rate} + 1, total - 1, int64_t{7}, total / 2 + 3}) {
        ASSERT_TRUE(file.seek_to_sample(sample)) << sample;
        size_t got = 0;
        // 3000 samples of two 16-bit channels take 4 bytes each, 12000 in all. Packets are decoded
        // whole, so got may overshoot; the comparison cuts the excess.
        while (got < 3000 * 4) {
            int n = file.next_packet();
            // The end of the stream is normal here, as after total - 1. A read error also leaves
            // the loop and shows up as too few bytes below.
            if (n <= 0)
                break;
            // n changes meaning: packet size going in, PCM bytes coming out. Zero is accepted and
            // simply leads to the next packet.
            n = file.decode(buf.data() + got, n);
            ASSERT_GE(n, 0);
            got += static_cast<size_t>(n);
        }
        // Near the end fewer than 3000 samples remain: for total - 1 the count is 1, so 4 bytes
        // are compared.
        const uint64_t count = std::min<uint64_t>(3000, static_cast<uint64_t>(total - sample));
        // buf is not cleared between seeks; without this check a short read would be compared
        // against bytes left by the previous seek.
        ASSERT_GE(got, count * 4) << sample;
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(count * 4)),
                  expected_pcm(fx, 16, static_cast<uint64_t>(sample), count))
            << rate << " Hz, sample " << sample;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ExactSeek, ::testing::ValuesIn(RATES),
                         [](const auto &info) { return std::to_string(info.param) + "Hz"; });

// name labels failures, but the mask test also picks one expected value by it, so renaming
// stereo_tag_centre changes what is expected.
struct MaskCase {
    const char *name;
    unsigned channels;
    const char *tag; // the WAVEFORMATEXTENSIBLE_CHANNEL_MASK value; null: none
};

TEST(SpeakerMask, FmtChunkIsWhatFlacDecodeWrites)
{
    // No expected mask is listed because the flac tool's own output is the reference. The values
    // vary prefix case, missing prefix, bad digits, zero and 2^32, one more than 32 bits hold.
    const MaskCase cases[] = {
        {"stereo_tag_0x30", 2, "0x30"}, {"stereo_tag_stereo", 2, "0x3"},   {"stereo_tag_centre", 2, "0x0004"},
        {"stereo_none", 2, nullptr},    {"mono_tag_0x30", 1, "0x30"},      {"six_sox_0x3F", 6, "0x003F"},
        {"six_upper_0X3F", 6, "0X3F"},  {"six_no_prefix", 6, "3F"},        {"six_not_hex", 6, "0xZZ"},
        {"six_none", 6, nullptr},       {"eight_tag", 8, "0x63F"},         {"four_tag_0", 4, "0x0"},
        {"three_too_wide", 3, "0x100000000"},
    };
    TempDir dir;
    for (const MaskCase &c : cases) {
        FixtureOptions o;
        o.channels = c.channels;
        o.samples = 3000;
        if (c.tag)
            o.comment_blocks = {{std::string("WAVEFORMATEXTENSIBLE_CHANNEL_MASK=") + c.tag}};
        TempFile in(build_flac(o).bytes);
        const std::string ref = dir.path + "/ref.wav", out = dir.path + "/out.wav";
        // Both paths are reused by each case, so the exit codes are asserted before reading;
        // otherwise a failed run could leave the previous case's WAV to be compared.
        ASSERT_EQ(run_command("flac -s -d -f -o " + q(ref) + " " + q(in.path)).exit_code, 0) << c.name;
        CommandResult r = mediaconv("convert -q -f --no-tags " + q(in.path) + " -o " + q(out));
        ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
        const std::vector<uint8_t> fmt = riff_chunk(read_file(ref), "fmt ");
        EXPECT_EQ(riff_chunk(read_file(out), "fmt "), fmt) << c.name;
        // info names the mask the WAV carries; for plain PCM the file's, else FLAC's default.
        nlohmann::json mask = nlohmann::json::parse(mediaconv("info --json " + q(in.path)).out)[0]["streams"][0]["channel_mask"];
        // A 40-byte fmt chunk is the extensible form, with the mask little-endian at offset 20: 3F
        // 00 00 00 reads as 63. The top byte is widened before its shift to stay out of the sign
        // bit. Any other size carries no mask, so 4 is expected for the centre tag and mono, 3 for
        // the rest.
        if (fmt.size() == 40)
            EXPECT_EQ(mask, fmt[20] | fmt[21] << 8 | fmt[22] << 16 | uint32_t{fmt[23]} << 24) << c.name;
        else
            EXPECT_EQ(mask, std::string(c.name) == "stereo_tag_centre" ? 4 : c.channels == 1 ? 4 : 3) << c.name;
    }
}

TEST(Info, StatesTotalSignatureMaskSizeAndFileBitRate)
{
    FixtureOptions o;
    o.channels = 6;
    o.samples = 44100 + 17;
    Fixture six = build_flac(o);
    TempFile known(six.bytes);
    nlohmann::json d = nlohmann::json::parse(mediaconv("info --json " + q(known.path)).out)[0];
    const nlohmann::json &s = d["streams"][0];
    EXPECT_EQ(s["total_samples"], o.samples);
    std::string md5 = run_command("metaflac --show-md5sum " + q(known.path)).out;
    // metaflac ends its line with a newline; the first 32 characters are the 16 signature bytes in
    // hex.
    EXPECT_EQ(s["md5"], md5.substr(0, 32));
    // The options set no mask: 0x00F is front left, right, centre and LFE, 0x600 the two side
    // speakers.
    EXPECT_EQ(s["channel_mask"], 0x60F);
    EXPECT_EQ(d["size"], six.bytes.size());
    nlohmann::json probe =
        nlohmann::json::parse(run_command("ffprobe -v error -show_entries format=bit_rate -of json " + q(known.path)).out);
    // ffprobe writes the bit rate as a JSON string, hence the conversion before comparing numbers.
    EXPECT_EQ(d["file_bit_rate"], std::stoll(probe["format"]["bit_rate"].get<std::string>()));
    EXPECT_EQ(d["bit_rate"], 44100 * 6 * 16); // the PCM's, as before

    // Unknown values are null, never left out.
    o.channels = 2;
    o.total_known = false;
    Fixture unknown = build_flac(o);
    // The signature is the last 16 bytes of STREAMINFO: 4 marker bytes, 4 of block header and 18
    // of other fields put it at 26 to 41. It must be cleared before TempFile writes the bytes.
    std::fill(unknown.bytes.begin() + 26, unknown.bytes.begin() + 42, 0); // no signature
    TempFile u(unknown.bytes);
    d = nlohmann::json::parse(mediaconv("info --json " + q(u.path)).out)[0];
    for (const char *key : {"total_samples", "md5"}) {
        // Indexing a non-const json with a missing key inserts null, so is_null alone would also
        // pass for a key left out.
        ASSERT_TRUE(d["streams"][0].contains(key)) << key;
        EXPECT_TRUE(d["streams"][0][key].is_null()) << key;
    }
    EXPECT_EQ(d["streams"][0]["channel_mask"], 3); // FLAC's default for stereo
    ASSERT_TRUE(d.contains("file_bit_rate"));
    // Without a sample total there is no duration to divide the file size by.
    EXPECT_TRUE(d["file_bit_rate"].is_null());
    EXPECT_EQ(d["size"], unknown.bytes.size());
    CommandResult text = mediaconv("info " + q(known.path));
    EXPECT_NE(text.out.find("samples:  " + std::to_string(44100 + 17)), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("md5:      " + md5.substr(0, 32)), std::string::npos) << text.out;
}

TEST(Progress, NeverStepsBackWhenParallelDecodingFallsBack)
{
    if (run_command("command -v script").exit_code != 0)
        GTEST_SKIP() << "needs script(1) for a terminal";
    // Two streams back to back: seeks fall into the second, a segment does not join, and the
    // rest is decoded in order again from the start.
    FixtureOptions o = layout_options({"", 2, 16, 44100, 4096, 44100 * 13 + 1001});
    o.compression = 1;
    Fixture a = build_flac(o);
    // A different signal keeps samples of the second stream from passing for the first's. Values
    // stay within -10000 to 9999: channel 0, sample 1 gives 23757 % 20000 - 10000 = -6243.
    o.signal = [](unsigned c, uint64_t i) { return static_cast<int32_t>((i * (c + 3) * 7919) % 20000) - 10000; };
    Fixture b = build_flac(o);
    std::vector<uint8_t> bytes = a.bytes;
    bytes.insert(bytes.end(), b.bytes.begin(), b.bytes.end());
    TempFile in(bytes);
    TempDir dir;
    // run_command sends stdout to a file, so script supplies the terminal and copies what it
    // shows. Its -e passes on the converter's exit code. The inner quotes serve the shell script
    // starts, the outer q the one run_command uses.
    CommandResult r = run_command("script -qfec " + q(q(MC) + " convert -j 8 " + q(in.path) + " -o " + q(dir.path + "/o.raw")) +
                                  " " + dir.path + "/typescript");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Only the first stream's PCM is expected, though the input holds both.
    EXPECT_EQ(read_file(dir.path + "/o.raw"), expected_pcm(a, 16));
    int last = -1;
    for (size_t at = r.out.find('%'); at != std::string::npos; at = r.out.find('%', at + 1)) {
        // The number is read from the three characters before the sign, so "  7%" gives 7 and
        // "100%" gives 100; the progress text has to keep that width.
        const int percent = std::atoi(r.out.substr(at - 3, 3).c_str());
        EXPECT_GE(percent, last) << r.out;
        last = percent;
    }
    // last is still -1 if no percentage was printed, so this also proves that progress was shown.
    EXPECT_EQ(last, 100) << r.out;
}

} // namespace
