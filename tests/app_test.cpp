// mediaconv as a user runs it: commands, outputs, messages and exit codes.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// Runs mediaconv as a child process and checks what a shell user sees: exit code, standard output,
// messages and the files left behind. Inputs are FLAC streams built in memory by build_flac and
// written to temporary files, some with a bit flipped or the end cut off first. Decoded output is
// held against samples worked out from the same fixture, or in ConvertWav against a reference
// decode of the same file. Exit code 0 stands for success, 1 for an input or output that failed,
// and 2 for a command line that was refused.
TEST(App, FormatsListsWhatThePluginRegistered)
{
    CommandResult r = mediaconv("formats");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("flac_decore"), std::string::npos);
    EXPECT_NE(r.out.find("flac decore format"), std::string::npos);
    EXPECT_NE(r.out.find("0xa0464c44"), std::string::npos);
    EXPECT_EQ(mediaconv("--version").exit_code, 0);
    EXPECT_EQ(mediaconv("--help").exit_code, 0);
}

// A working module sits beside the broken one, so finding flac_decore shows that loading went on
// after the failure. The broken module costs a message with its name, not the exit code.
TEST(App, BrokenModuleIsReportedAndSkipped)
{
    TempDir dir;
    fs::copy_file(FLACDEC_PLUGIN_PATH, dir.path + "/flacdec_plugin.plg");
    std::FILE *f = std::fopen((dir.path + "/broken.plg").c_str(), "w");
    std::fputs("not a module", f);
    // The text may sit in the stdio buffer until the file is closed, so this has to come before
    // mediaconv reads the folder.
    std::fclose(f);
    CommandResult r = mediaconv("--plugins " + shell_quote(dir.path) + " formats");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("broken.plg"), std::string::npos);
    EXPECT_NE(r.out.find("flac_decore"), std::string::npos);
}

// The cases are no command, an unknown one, convert without an input, without an output and with
// an unknown format, an unknown code page before a valid command, and two inputs for one output
// file.
TEST(App, UsageErrorsExitTwo)
{
    for (const char *args : {"", "nosuchcommand", "convert", "convert a.flac", "convert a.flac -o x.wav --format ogg",
                             "--codepage no-such-cp formats", "convert a.flac b.flac -o x.wav"})
        EXPECT_EQ(mediaconv(args).exit_code, 2) << args;
}

TEST(App, InfoJsonShowsTagsInUtf8UnderEitherCodePage)
{
    // 441000 samples at 44100 Hz last 10 s, hence 10000000 us, and 44100 x 2 channels x 16 bits
    // give 1411200 bits a second. The artist is split into two literals because d is a hex digit
    // and would otherwise be read as part of the escape before it.
    Fixture fx = build_flac(2, 16, 441000,
                         {{"TITLE=Caf\xC3\xA9", "ARTIST=\xC3\x89" "dith", "DATE=2005-02-05", "TRACKNUMBER=03/12",
                           "GENRE=Jazz", "ALBUM=\xE4\xB8\xAD"}});
    TempFile f(fx.bytes);
    for (const char *cp : {"65001", "1252"}) {
        CommandResult r = mediaconv(std::string("--codepage ") + cp + " info --json " + shell_quote(f.path));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto j = nlohmann::json::parse(r.out);
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0]["format"], "flac_decore");
        EXPECT_EQ(j[0]["format_long_name"], "flac decore format");
        EXPECT_EQ(j[0]["duration_us"], 10000000);
        EXPECT_EQ(j[0]["bit_rate"], 1411200);
        const auto &s = j[0]["streams"][0];
        // The decimal form of 0xa0464c44, the id that the formats command prints.
        EXPECT_EQ(s["codec_id"], 2688961604u);
        EXPECT_EQ(s["id"], 1);
        EXPECT_EQ(s["sample_rate"], 44100);
        EXPECT_EQ(s["channels"], 2);
        EXPECT_EQ(s["bits_per_sample"], 16);
        const auto &t = j[0]["tags"];
        EXPECT_EQ(t["title"], "Caf\xC3\xA9") << cp;
        EXPECT_EQ(t["author"], "\xC3\x89" "dith") << cp;
        // Code page 1252 has the accented letters of the title and artist but not this character,
        // which becomes a question mark on the way through it. Code page 65001 carries it
        // unchanged.
        EXPECT_EQ(t["album"], std::string(cp) == "1252" ? "?" : "\xE4\xB8\xAD");
        EXPECT_EQ(t["genre"], "Jazz");
        EXPECT_EQ(t["year"], 2005);
        // The number before the slash of 03/12, without its leading zero; the year above is
        // likewise cut out of a full date.
        EXPECT_EQ(t["track"], 3);
    }
}

// The good file comes last, so its entry shows that neither failure ended the run. The JSON array
// keeps one entry for each input in argument order, and the exit code is still 1.
TEST(App, InfoReportsEachFailureAndGoesOn)
{
    TempFile good(build_flac(1, 8, 5000).bytes);
    TempFile text(std::vector<uint8_t>(3000, 'a'), ".txt");
    CommandResult r = mediaconv("info --json /no/such.flac " + shell_quote(text.path) + " " + shell_quote(good.path));
    EXPECT_EQ(r.exit_code, 1);
    auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0]["error"], "not found");
    EXPECT_EQ(j[1]["error"], "not a recognised format");
    EXPECT_EQ(j[2]["streams"][0]["bits_per_sample"], 8);
    EXPECT_NE(r.err.find("mediaconv: /no/such.flac: not found\n"), std::string::npos);
    CommandResult t = mediaconv("info " + shell_quote(good.path));
    EXPECT_EQ(t.exit_code, 0);
    EXPECT_NE(t.out.find("flac [0xa0464c44], 44100 Hz, 1 channel, 8 bits"), std::string::npos) << t.out;
}

// One layout to convert. The name becomes part of the test's name, so it must be unique and hold
// nothing but letters, digits and underscores.
struct WavCase {
    const char *name;
    unsigned channels, bits;
    uint64_t samples;
};

class ConvertWav : public ::testing::TestWithParam<WavCase> {};

TEST_P(ConvertWav, DataChunkMatchesFlacDecode)
{
    const WavCase &c = GetParam();
    TempFile in(build_flac(c.channels, c.bits, c.samples).bytes);
    TempDir dir;
    std::string out = dir.path + "/out.wav";
    CommandResult r = mediaconv("convert -q " + shell_quote(in.path) + " -o " + shell_quote(out));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(wav_data(out), flac_reference_pcm(in.path));
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of WavCase.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const WavCase &c, std::ostream *os)
{
    *os << c.name;
}

// mono8 gives 30001 bytes of samples, the one odd data size here; RIFF pads such a chunk to an
// even length, and the pad byte must not count as audio.
INSTANTIATE_TEST_SUITE_P(Layouts, ConvertWav,
                         ::testing::Values(WavCase{"mono8", 1, 8, 30001}, WavCase{"stereo16", 2, 16, 100000},
                                           WavCase{"six16", 6, 16, 20000}, WavCase{"eight16", 8, 16, 20000}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Convert, RawAiffAndStandardOutput)
{
    Fixture fx = build_flac(2, 16, 20000);
    TempFile in(fx.bytes);
    TempDir dir;
    std::vector<uint8_t> pcm = expected_pcm(fx, 16);
    ASSERT_EQ(mediaconv("convert " + shell_quote(in.path) + " -o " + dir.path + "/a.raw").exit_code, 0);
    EXPECT_EQ(read_file(dir.path + "/a.raw"), pcm);
    ASSERT_EQ(mediaconv("convert " + shell_quote(in.path) + " -o " + dir.path + "/a.aiff").exit_code, 0);
    std::vector<uint8_t> aiff = read_file(dir.path + "/a.aiff");
    ASSERT_GT(aiff.size(), pcm.size());
    EXPECT_EQ(std::string(aiff.begin(), aiff.begin() + 4), "FORM");
    // AIFF ends with the big-endian samples.
    EXPECT_EQ(aiff[aiff.size() - 2], pcm[pcm.size() - 1]);
    // The expected PCM is little-endian, so its last byte is the high half of the last sample and
    // the one before it the low half. The AIFF must end with the two swapped.
    EXPECT_EQ(aiff[aiff.size() - 1], pcm[pcm.size() - 2]);

    for (const char *format : {"wav", "raw"}) {
        std::string out = dir.path + "/stdout." + format;
        // The pipe into cat makes standard output something that cannot be rewound, so a WAV
        // header cannot be corrected after the samples are written.
        CommandResult r = run_command("(" + shell_quote(MC) + " convert " + shell_quote(in.path) + " -o - --format " +
                                      format + " | cat > " + out + ")");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(std::string(format) == "wav" ? wav_data(out) : read_file(out), pcm) << format;
    }
}

TEST(Convert, DiagnosticNeverReachesStandardOutputData)
{
    Fixture fx = build_flac(2, 16, 20000);
    // The byte before the second frame is the last of the first frame, the low half of its CRC.
    // Flipping a bit there leaves the coded audio as it was but makes the check fail.
    fx.bytes[fx.frame_offsets[1] - 1] ^= 1; // the first frame's CRC: reported loudly
    TempFile in(fx.bytes);
    TempDir dir;
    CommandResult r = run_command(shell_quote(MC) + " convert " + shell_quote(in.path) + " -o - --format raw");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos);
    EXPECT_NE(r.err.find("ERROR: got error callback: err = 2"), std::string::npos);
}

TEST(Convert, StartSeeksToTheSample)
{
    Fixture fx = build_flac(2, 16, 441000);
    TempFile in(fx.bytes);
    TempDir dir;
    std::string out = dir.path + "/s.wav";
    CommandResult r = mediaconv("convert " + shell_quote(in.path) + " -o " + out + " --start 1.5");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // 1.5 s x 44100 Hz is sample 66150, and the output must begin exactly there, not at the start
    // of the frame that holds it.
    EXPECT_EQ(wav_data(out), expected_pcm(fx, 16, 66150));

    // The file has samples 0 to 440999, and 10 s is sample 441000, the first position that does
    // not exist.
    CommandResult past = mediaconv("convert " + shell_quote(in.path) + " -o " + dir.path + "/p.wav --start 10");
    EXPECT_EQ(past.exit_code, 1);
    EXPECT_NE(past.err.find("past the end"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path + "/p.wav"));

    // Without a stated length there is no seek: the start is decoded and passed over.
    FixtureOptions o;
    // 30000 samples last about 0.68 s: 0.1 s is sample 4410 and lies inside, 2 s lies beyond. With
    // no stated length the second case shows up when the audio runs out, and still no output file
    // may remain.
    o.samples = 30000;
    o.total_known = false;
    Fixture unknown_fx = build_flac(o);
    TempFile unknown(unknown_fx.bytes);
    CommandResult u = mediaconv("convert " + shell_quote(unknown.path) + " -o " + dir.path + "/u.wav --start 0.1");
    EXPECT_EQ(u.exit_code, 0) << u.err;
    EXPECT_EQ(wav_data(dir.path + "/u.wav"), expected_pcm(unknown_fx, 16, 4410));
    CommandResult beyond = mediaconv("convert " + shell_quote(unknown.path) + " -o " + dir.path + "/b.wav --start 2");
    EXPECT_EQ(beyond.exit_code, 1);
    EXPECT_NE(beyond.err.find("at or past the end"), std::string::npos) << beyond.err;
    EXPECT_FALSE(fs::exists(dir.path + "/b.wav"));
}

TEST(Convert, FailuresNameTheReasonAndLeaveNoOutput)
{
    TempDir dir;
    Fixture crc = build_flac(2, 16, 40000);
    crc.bytes[crc.frame_offsets[3] - 1] ^= 1; // frame 2
    TempFile crc_file(crc.bytes);
    TempFile deep(build_flac(2, 24, 5000).bytes);
    Fixture cut_fx = build_flac(2, 16, 40000);
    // The cut falls 50 bytes into frame 5, so frames 0 to 4 are whole: 5 x 4096 = 20480 samples,
    // or 0.4644 s. In the CRC case frames 0 and 1 are good, which gives 8192 samples and 0.18576
    // s.
    cut_fx.bytes.resize(cut_fx.frame_offsets[5] + 50);
    TempFile cut(cut_fx.bytes);
    struct Case {
        std::string input;
        std::string reason;
    };
    for (const Case &c : {Case{crc_file.path, "decoding stopped at 0.18576 s (sample 8192 of 40000)"},
                          Case{deep.path, "unsupported bit depth (24-bit; 8 and 16 are decoded)"},
                          Case{cut.path, "decoding stopped at 0.4644 s (sample 20480 of 40000)"},
                          Case{"/no/such.flac", "not found"}}) {
        std::string out = dir.path + "/x.wav";
        CommandResult r = mediaconv("convert -q " + shell_quote(c.input) + " -o " + out);
        EXPECT_EQ(r.exit_code, 1) << c.input;
        // Equality, not a search: with -q the reason is the whole of standard error, without the
        // decoder's own ERROR line.
        EXPECT_EQ(r.err, "mediaconv: " + c.input + ": " + c.reason + "\n");
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(fs::is_empty(dir.path)); // no temporary left either
}

TEST(Convert, BatchConvertsEveryGoodFile)
{
    TempDir src, dst;
    std::vector<std::string> inputs;
    std::vector<Fixture> fixtures;
    for (int i = 0; i < 5; i++) {
        // Channel counts alternate and lengths grow from 10000 to 14000 samples, so an output
        // written under another input's name would not match.
        fixtures.push_back(build_flac(i % 2 + 1, 16, 10000 + 1000 * i));
        std::string p = src.path + "/f" + std::to_string(i) + ".flac";
        std::FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite(fixtures.back().bytes.data(), 1, fixtures.back().bytes.size(), f);
        std::fclose(f);
        inputs.push_back(p);
    }
    std::string args = "convert -j 3 -d " + shell_quote(dst.path);
    for (const auto &p : inputs)
        args += " " + shell_quote(p);
    CommandResult ok = mediaconv(args);
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(wav_data(dst.path + "/f" + std::to_string(i) + ".wav"), expected_pcm(fixtures[i], 16));
    CommandResult bad = mediaconv(args + " /no/such.flac");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("/no/such.flac: not found"), std::string::npos);
}

TEST(Convert, WriteFailureIsReported)
{
    TempFile in(build_flac(2, 16, 50000).bytes);
    // /dev/full opens normally and fails writes with "no space left". The parentheses keep the
    // redirection with mediaconv itself.
    CommandResult r =
        run_command("(" + shell_quote(MC) + " convert -q " + shell_quote(in.path) + " -o - --format raw >/dev/full)");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot write standard output: No space left on device"), std::string::npos) << r.err;
}

TEST(Convert, NeverOverwritesTheInput)
{
    Fixture fx = build_flac(1, 16, 5000);
    // FLAC data under a .wav name: the output extension is one convert accepts, so the refusal
    // comes from input and output being the same file.
    TempFile in(fx.bytes, ".wav");
    CommandResult r = mediaconv("convert " + shell_quote(in.path) + " -o " + shell_quote(in.path));
    EXPECT_EQ(r.exit_code, 2); // a usage error
    EXPECT_EQ(read_file(in.path), fx.bytes);
}

TEST(Install, LayoutWorksWithoutEnvironment)
{
    TempDir prefix;
    // Installing copies from an existing build tree and builds nothing, so the project must be
    // built first. The run below has an empty environment, which leaves the installed layout as
    // the way to find the plugin.
    CommandResult i = run_command("cmake --install " + shell_quote(FLACDEC_BUILD_DIR) + " --prefix " + prefix.path);
    ASSERT_EQ(i.exit_code, 0) << i.err;
    CommandResult r = run_command("env -i " + prefix.path + "/bin/mediaconv formats");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("flac_decore"), std::string::npos) << r.out << r.err;
}

} // namespace
