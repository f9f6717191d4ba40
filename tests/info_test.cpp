// What mediaconv says about plugins and files: formats, modules loaded, info and info --json.
#include <gtest/gtest.h>

#include <cmath>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

TEST(App, FormatsListsWhatThePluginRegistered)
{
    CommandResult r = mediaconv("formats");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("flac_decore"), std::string::npos);
    EXPECT_NE(r.out.find("flac decore format"), std::string::npos);
    // The codec id in hexadecimal; the JSON test below expects the same number in decimal,
    // 2688961604.
    EXPECT_NE(r.out.find("0xa0464c44"), std::string::npos);
    EXPECT_EQ(mediaconv("--version").exit_code, 0);
    EXPECT_EQ(mediaconv("--help").exit_code, 0);
}

TEST(App, BrokenModuleIsReportedAndSkipped)
{
    TempDir dir;
    fs::copy_file(FLACDEC_PLUGIN_PATH, dir.path + "/flacdec_plugin.plg");
    std::FILE *f = std::fopen((dir.path + "/broken.plg").c_str(), "w");
    std::fputs("not a module", f);
    std::fclose(f);
    CommandResult r = mediaconv("--plugins " + shell_quote(dir.path) + " formats");
    // A broken module is a message on stderr that names the file, not a failure: the exit code
    // stays 0 and the good plugin is still listed.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("broken.plg"), std::string::npos);
    EXPECT_NE(r.out.find("flac_decore"), std::string::npos);
}

TEST(App, InfoJsonShowsTagsInUtf8UnderEitherCodePage)
{
    // 441000 samples at 44100 Hz are exactly 10 seconds, so the duration below needs no rounding.
    // The literal for ARTIST is split because the d of dith is a hex digit and would otherwise be
    // read as part of the escape before it.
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
        // The rate of the decoded PCM, not of the file: 44100 Hz x 2 channels x 16 bits = 1411200.
        EXPECT_EQ(j[0]["bit_rate"], 1411200);
        const auto &s = j[0]["streams"][0];
        EXPECT_EQ(s["codec_id"], 2688961604u);
        EXPECT_EQ(s["id"], 1);
        EXPECT_EQ(s["sample_rate"], 44100);
        EXPECT_EQ(s["channels"], 2);
        EXPECT_EQ(s["bits_per_sample"], 16);
        const auto &t = j[0]["tags"];
        EXPECT_EQ(t["title"], "Caf\xC3\xA9") << cp;
        EXPECT_EQ(t["author"], "\xC3\x89" "dith") << cp;
        // The album is U+4E2D, which code page 1252 cannot hold, so it becomes a question mark
        // there. The accented letters of title and author exist in both code pages and survive.
        EXPECT_EQ(t["album"], std::string(cp) == "1252" ? "?" : "\xE4\xB8\xAD");
        EXPECT_EQ(t["genre"], "Jazz");
        // DATE is cut to its year and TRACKNUMBER to the part before the slash, 03/12 giving 3;
        // both must be JSON numbers, since a string would not compare equal.
        EXPECT_EQ(t["year"], 2005);
        EXPECT_EQ(t["track"], 3);
    }
}

TEST(App, InfoReportsEachFailureAndGoesOn)
{
    TempFile good(build_flac(1, 8, 5000).bytes);
    TempFile text(std::vector<uint8_t>(3000, 'a'), ".txt");
    // The good file comes last, so its entry proves that the two failures before it did not end
    // the run. The array keeps the order of the arguments, and the failures still make the exit
    // code 1.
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
    EXPECT_EQ(s["md5"], md5.substr(0, 32));
    // Six bits for six channels: 0xF is front left, front right, front centre and low frequency,
    // 0x600 is side left and side right.
    EXPECT_EQ(s["channel_mask"], 0x60F);
    EXPECT_EQ(d["size"], six.bytes.size());
    nlohmann::json probe =
        nlohmann::json::parse(run_command("ffprobe -v error -show_entries format=bit_rate -of json " + q(known.path)).out);
    EXPECT_EQ(d["file_bit_rate"], std::stoll(probe["format"]["bit_rate"].get<std::string>()));
    EXPECT_EQ(d["bit_rate"], 44100 * 6 * 16); // the PCM's, as before

    // Unknown values are null, never left out.
    o.channels = 2;
    o.total_known = false;
    Fixture unknown = build_flac(o);
    // Offset 26 is the 4-byte marker, the 4-byte block header and 18 bytes of STREAMINFO; the
    // signature fills the 16 bytes from there.
    std::fill(unknown.bytes.begin() + 26, unknown.bytes.begin() + 42, 0); // no signature
    TempFile u(unknown.bytes);
    d = nlohmann::json::parse(mediaconv("info --json " + q(u.path)).out)[0];
    for (const char *key : {"total_samples", "md5"}) {
        // The key has to be checked first: operator[] on a non-const json object inserts a null
        // for a missing key, so the is_null check alone would pass for a value left out.
        ASSERT_TRUE(d["streams"][0].contains(key)) << key;
        EXPECT_TRUE(d["streams"][0][key].is_null()) << key;
    }
    EXPECT_EQ(d["streams"][0]["channel_mask"], 3); // FLAC's default for stereo
    // Without a total there is no duration to divide the size by, so this rate is null while the
    // size itself is still given.
    ASSERT_TRUE(d.contains("file_bit_rate"));
    EXPECT_TRUE(d["file_bit_rate"].is_null());
    EXPECT_EQ(d["size"], unknown.bytes.size());
    CommandResult text = mediaconv("info " + q(known.path));
    EXPECT_NE(text.out.find("samples:  " + std::to_string(44100 + 17)), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("md5:      " + md5.substr(0, 32)), std::string::npos) << text.out;
}

TEST(Info, MasksAndFileBitRatesAsFlacAndFfprobeGiveThem)
{
    // Without a mask comment a stream has FLAC's default layout: front centre for mono, front
    // left and right for stereo.
    for (unsigned channels : {1u, 2u}) {
        TempFile f(build_flac(channels, 16, 3000).bytes);
        nlohmann::json d = nlohmann::json::parse(mediaconv("info --json " + q(f.path)).out)[0];
        EXPECT_EQ(d["streams"][0]["channel_mask"], channels == 1 ? 4 : 3);
    }
    // ffprobe truncates the bit rate of size over duration; lengths where rounding would
    // differ are among these.
    int rounding_differs = 0;
    for (uint64_t samples = 44100; samples < 44100 + 12; samples++) {
        FixtureOptions o;
        o.samples = samples;
        TempFile f(build_flac(o).bytes);
        nlohmann::json d = nlohmann::json::parse(mediaconv("info --json " + q(f.path)).out)[0];
        nlohmann::json probe =
            nlohmann::json::parse(run_command("ffprobe -v error -show_entries format=bit_rate -of json " + q(f.path)).out);
        const int64_t ffprobe = std::stoll(probe["format"]["bit_rate"].get<std::string>());
        EXPECT_EQ(d["file_bit_rate"], ffprobe) << samples;
        // The rate with its fraction kept: the duration is rounded to whole microseconds, so 44101
        // samples give 1000023, and 8e6 turns bytes per microsecond into bits per second.
        const double us = std::floor(samples * 1e6 / 44100 + 0.5), exact = static_cast<double>(d["size"].get<int64_t>()) * 8e6 / us;
        // Counts the lengths whose rate has a fraction of one half or more. 44100 samples last
        // exactly one second and give a whole number, so that length cannot count.
        rounding_differs += std::floor(exact + 0.5) != std::floor(exact) ? 1 : 0;
    }
    // Without at least one such length the loop would also pass for a rate that is rounded, and
    // would prove nothing about truncation.
    EXPECT_GT(rounding_differs, 0);
}

TEST(Messages, ModulesLoadedOnceAndTwoCopiesListedOnce)
{
    TempDir dir;
    fs::copy_file(FLACDEC_PLUGIN_PATH, dir.path + "/a.plg");
    fs::copy_file(FLACDEC_PLUGIN_PATH, dir.path + "/b.plg");
    CommandResult r = mediaconv("--plugins " + q(dir.path) + " formats");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The text before the output formats is compared exactly, so a second line for the duplicate
    // format or codec would fail.
    EXPECT_EQ(r.out.substr(0, r.out.find("Output formats:")),
              "Input formats:\n  flac_decore      flac decore format\nCodecs:\n  flac             audio  0xa0464c44\n");
    // What mediaconv writes, in the same columns: name, extension, what it carries.
    EXPECT_NE(r.out.find("Output formats:\n  wav              .wav   PCM with tags"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  opus             .opus  Opus in Ogg"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  mp3              .mp3   MP3"), std::string::npos) << r.out;
}

} // namespace
