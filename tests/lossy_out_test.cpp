// Opus and MP3 out: exact lengths through the decoders' gapless information, each channel on its
// speaker, tags and covers read back with ffprobe, the track and clip rules, what MP3 cannot hold,
// streams, complete outputs, albums on several workers. Decoded with ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

constexpr double PI = 3.14159265358979323846;

// Samples a channel that ffmpeg decodes (at the output's own rate).
int64_t decoded_samples(const std::string &path, unsigned channels)
{
    const std::string n = run_command("(ffmpeg -v error -i " + q(path) + " -f s16le - | wc -c)").out;
    return std::stoll(n) / (2 * channels);
}

// Every channel of what ffmpeg decodes, as doubles.
std::vector<std::vector<double>> decoded_channels(const std::string &path, unsigned channels)
{
    TempDir dir;
    EXPECT_EQ(run_command("ffmpeg -v error -i " + q(path) + " -f s16le " + q(dir.path + "/d.raw")).exit_code, 0);
    const std::vector<uint8_t> b = read_file(dir.path + "/d.raw");
    std::vector<std::vector<double>> out(channels);
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        out[(i / 2) % channels].push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
    return out;
}

// The power of one frequency in a channel (Goertzel).
double power_at(const std::vector<double> &x, double freq, double rate)
{
    const double k = 2 * std::cos(2 * PI * freq / rate);
    double s1 = 0, s2 = 0;
    for (double v : x) {
        const double s = v + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

Fixture tones(unsigned channels, unsigned rate, uint64_t samples, const std::vector<double> &freqs)
{
    FixtureOptions o = layout_options({"", channels, 16, rate, 4096, samples});
    o.signal = [freqs, rate](unsigned c, uint64_t i) {
        return static_cast<int32_t>(8000 * std::sin(2 * PI * freqs[c] * static_cast<double>(i) / rate));
    };
    return build_flac(o);
}

nlohmann::json probe(const std::string &path)
{
    return nlohmann::json::parse(run_command("ffprobe -v error -show_streams -show_format -of json " + q(path)).out);
}

TEST(LossyOut, ExactLengthsForFilesAndTracks)
{
    TempDir dir;
    struct Case {
        const char *format;
        unsigned rate;
        uint64_t samples;
        int64_t expected; // as the decoder gives it, at the output's rate
        int64_t slack;
        const char *args = "";
    };
    const Case cases[] = {
        {"opus", 44100, 146998, 159998, 0}, // 146998 x 48000 / 44100, rounded up
        {"opus", 44100, 44101, 48002, 0},   // libopusenc's own rule
        {"opus", 48000, 100001, 100001, 0},
        {"mp3", 44100, 146998, 146998, 0},
        {"mp3", 48000, 100001, 100001, 0},
        {"mp3", 96000, 200001, 100000, 1}, // resampled to 48 kHz: within one sample
        {"mp3", 88200, 100000, 50000, 1},  // a multiple of 11025 Hz: to 44.1 kHz
        // The rate kept where LAME would go lower (22.05 kHz, 24 kHz, 16 kHz for these).
        {"mp3", 44100, 88200, 88200, 0, "--vbr-quality 9"},
        {"mp3", 44100, 88200, 88200, 0, "--bitrate 64"},
        {"mp3", 7350, 14700, 16000, 1}, // no such MP3 rate: the next one up
        {"opus", 44100, 0, 0, 0},       // no samples (libopusenc stopped on an assertion)
    };
    for (const Case &c : cases) {
        const std::string name = std::string(c.format) + std::to_string(c.rate) + "_" + std::to_string(c.samples) + "_" +
                                 std::to_string(&c - cases);
        const std::string in = dir.path + "/" + name + ".flac", out = dir.path + "/" + name + "." + c.format;
        FixtureOptions o = layout_options({"", 2, 16, c.rate, 4096, c.samples});
        if (c.samples == 0)
            o.comment_blocks = {{"COMMENT=" + std::string(1100, 'x')}}; // the probe takes files above 1024 bytes
        write_bytes(in, build_flac(o).bytes);
        CommandResult r = mediaconv("convert -q " + q(in) + " -o " + q(out) + " " + c.args);
        ASSERT_EQ(r.exit_code, 0) << name << r.err;
        EXPECT_EQ(r.err, "") << name;
        const unsigned out_rate = std::string(c.format) == "opus" ? 48000 : c.rate == 96000 ? 48000 : c.rate == 88200 ? 44100
                                  : c.rate == 7350                 ? 8000
                                                                   : c.rate;
        EXPECT_EQ(probe(out)["streams"][0]["sample_rate"], std::to_string(out_rate)) << name;
        EXPECT_NEAR(static_cast<double>(decoded_samples(out, 2)), static_cast<double>(c.expected), static_cast<double>(c.slack)) << name;
    }
    // A constant bit rate whose frames cannot hold the LAME frame: written, not gapless, said; and
    // a bit rate MP3 has not is refused before any file is read.
    const std::string in = dir.path + "/mp344100_88200_7.flac", low = dir.path + "/low.mp3";
    CommandResult r = mediaconv("convert -q --bitrate 32 " + q(in) + " -o " + q(low));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "mediaconv: " + low + ": not gapless at 32 kbit/s (its frames have no room for the LAME frame)\n");
    EXPECT_GE(decoded_samples(low, 2), 88200);
    r = mediaconv("convert -q --bitrate 500 " + q(in) + " -o " + q(dir.path + "/high.mp3"));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("MP3 bit rates are 8 to 320 kbit/s (--bitrate 500)"), std::string::npos) << r.err;

    // Tracks of an album: each exactly its span.
    const std::string album = dir.path + "/album.flac";
    write_bytes(album, build_flac(layout_options({"", 2, 16, 44100, 4096, 44100 * 3})).bytes);
    write_text(dir.path + "/album.cue", "FILE \"album.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n TRACK 02 AUDIO\n"
                                        "  INDEX 01 00:01:33\n");
    for (const char *format : {"opus", "mp3"}) {
        const std::string out = dir.path + "/tracks-" + format;
        ASSERT_EQ(mediaconv("convert -q --cue " + q(dir.path + "/album.cue") + " --format " + format + " -d " + q(out)).exit_code, 0);
        const bool opus = std::string(format) == "opus";
        EXPECT_EQ(decoded_samples(out + "/01." + format, 2), opus ? (63504LL * 48000 + 44099) / 44100 : 63504) << format;
        EXPECT_EQ(decoded_samples(out + "/02." + format, 2), opus ? ((132300LL - 63504) * 48000 + 44099) / 44100 : 132300 - 63504)
            << format;
    }
}

TEST(LossyOut, EveryChannelOnItsSpeaker)
{
    // A tone a channel, in FLAC's order; after ffmpeg decodes the Opus file to its layout, each
    // channel holds its own tone (the LFE a low one) far above the others'.
    TempDir dir;
    for (unsigned channels : {6u, 8u}) {
        std::vector<double> freqs = {300, 500, 700, 60, 1100, 1300, 1700, 1900};
        freqs.resize(channels);
        const std::string in = dir.path + "/t" + std::to_string(channels) + ".flac", out = in + ".opus";
        write_bytes(in, tones(channels, 48000, 48000, freqs).bytes);
        ASSERT_EQ(mediaconv("convert -q " + q(in) + " -o " + q(out)).exit_code, 0);
        EXPECT_EQ(probe(out)["streams"][0]["channel_layout"], channels == 6 ? "5.1" : "7.1");
        const auto decoded = decoded_channels(out, channels);
        for (unsigned c = 0; c < channels; c++)
            for (unsigned other = 0; other < channels; other++)
                if (other != c) {
                    EXPECT_GT(power_at(decoded[c], freqs[c], 48000), 50 * power_at(decoded[c], freqs[other], 48000))
                        << channels << " channels: " << c << " against " << other;
                }
    }
    // 7 channels with back surrounds (FL FR FC LFE BL BR BC): ffmpeg's 6.1 has side ones in their
    // place, after the back centre.
    {
        const std::vector<double> freqs = {300, 500, 700, 60, 1100, 1300, 1700};
        FixtureOptions o = layout_options({"", 7, 16, 48000, 4096, 48000});
        o.signal = [freqs](unsigned c, uint64_t i) {
            return static_cast<int32_t>(8000 * std::sin(2 * PI * freqs[c] * static_cast<double>(i) / 48000));
        };
        o.comment_blocks = {{"WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x13F"}};
        const std::string in = dir.path + "/back7.flac", out = in + ".opus";
        write_bytes(in, build_flac(o).bytes);
        ASSERT_EQ(mediaconv("convert -q " + q(in) + " -o " + q(out)).exit_code, 0);
        EXPECT_EQ(probe(out)["streams"][0]["channel_layout"], "6.1");
        const auto decoded = decoded_channels(out, 7);
        const int from[7] = {0, 1, 2, 3, 6, 4, 5}; // decoded FL FR FC LFE BC SL SR
        for (unsigned d = 0; d < 7; d++)
            for (unsigned other = 0; other < 7; other++)
                if (static_cast<int>(other) != from[d]) {
                    EXPECT_GT(power_at(decoded[d], freqs[from[d]], 48000), 50 * power_at(decoded[d], freqs[other], 48000))
                        << "7 channels, 0x13F: " << d << " against " << other;
                }
    }
    // A layout Opus has not (L R and a back centre): channels without speakers, said once.
    FixtureOptions o = layout_options({"", 3, 16, 48000, 4096, 20000});
    o.comment_blocks = {{"WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x103"}};
    write_bytes(dir.path + "/odd.flac", build_flac(o).bytes);
    CommandResult r = mediaconv("convert -q " + q(dir.path + "/odd.flac") + " -o " + q(dir.path + "/odd.opus"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("speaker layout 0x103 is none of Opus's"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_EQ(decoded_samples(dir.path + "/odd.opus", 3), 20000);
    // Its tracks encoded side by side say it once too (each track's encoder notes it).
    write_text(dir.path + "/odd.cue", "FILE \"odd.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                      "  TRACK 02 AUDIO\n    INDEX 01 00:00:10\n  TRACK 03 AUDIO\n    INDEX 01 00:00:20\n");
    r = mediaconv("convert -q -j 4 --cue " + q(dir.path + "/odd.cue") + " --format opus -d " + q(dir.path + "/odd"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(LossyOut, TagsAndTheCoverReadBack)
{
    TempDir dir;
    FixtureOptions o = layout_options({"", 2, 16, 44100, 4096, 30000});
    o.comment_blocks = {{"TITLE=T\xC3\xADtulo", "ARTIST=A1", "ARTIST=A2", "ALBUM=Alb", "TRACKNUMBER=3", "TRACKTOTAL=9",
                         "DATE=1999", "GENRE=Jazz", "COMMENT=Fine", "LABEL=Lbl", "REPLAYGAIN_TRACK_GAIN=-3.00 dB"}};
    const std::string in = dir.path + "/in.flac";
    write_bytes(in, build_flac(o).bytes);
    ASSERT_EQ(run_command("ffmpeg -v error -f lavfi -i color=red:s=8x8 -frames:v 1 " + q(dir.path + "/cover.png")).exit_code, 0);
    ASSERT_EQ(run_command("metaflac --import-picture-from=" + q("3|image/png|front|8x8x24|" + dir.path + "/cover.png") + " " + q(in)).exit_code, 0);
    ASSERT_EQ(mediaconv("convert -q " + q(in) + " -o " + q(dir.path + "/o.mp3")).exit_code, 0);
    ASSERT_EQ(mediaconv("convert -q " + q(in) + " -o " + q(dir.path + "/o.opus")).exit_code, 0);
    const nlohmann::json mp3 = probe(dir.path + "/o.mp3");
    const nlohmann::json &t = mp3["format"]["tags"];
    EXPECT_EQ(t["title"], "T\xC3\xADtulo");
    EXPECT_EQ(t["album"], "Alb");
    EXPECT_EQ(t["track"], "3/9");
    EXPECT_EQ(t["date"], "1999");
    EXPECT_EQ(t["genre"], "Jazz");
    EXPECT_EQ(t["comment"], "Fine");
    EXPECT_EQ(t["LABEL"], "Lbl");
    EXPECT_EQ(t["REPLAYGAIN_TRACK_GAIN"], "-3.00 dB"); // MP3 keeps it, as a TXXX frame
    // The totals under the other names taggers write.
    o.comment_blocks = {{"TRACKNUMBER=3", "TOTALTRACKS=12", "DISCNUMBER=1", "TOTALDISCS=2"}};
    write_bytes(dir.path + "/totals.flac", build_flac(o).bytes);
    ASSERT_EQ(mediaconv("convert -q " + q(dir.path + "/totals.flac") + " -o " + q(dir.path + "/totals.mp3")).exit_code, 0);
    const nlohmann::json totals = probe(dir.path + "/totals.mp3")["format"]["tags"];
    EXPECT_EQ(totals["track"], "3/12") << totals;
    EXPECT_EQ(totals["disc"], "1/2") << totals;
    EXPECT_FALSE(totals.contains("TOTALTRACKS")) << totals;
    const std::vector<uint8_t> bytes = read_file(dir.path + "/o.mp3");
    const std::string head(bytes.begin(), bytes.begin() + 200);
    EXPECT_NE(head.find(std::string("TPE1\0\0\0\x06\0\0\x03" "A1\0A2", 16)), std::string::npos); // both values, NUL between
    ASSERT_EQ(mp3["streams"].size(), 2u);
    EXPECT_EQ(mp3["streams"][1]["disposition"]["attached_pic"], 1);
    const nlohmann::json opus = probe(dir.path + "/o.opus");
    const nlohmann::json &ot = opus["streams"][0]["tags"];
    EXPECT_EQ(ot["TITLE"], "T\xC3\xADtulo");
    EXPECT_EQ(ot["ARTIST"], "A1;A2"); // two comments, as ffprobe shows them
    EXPECT_EQ(ot["LABEL"], "Lbl");
    EXPECT_FALSE(ot.contains("REPLAYGAIN_TRACK_GAIN")); // Opus keeps gain in its header
    ASSERT_EQ(opus["streams"].size(), 2u);
    EXPECT_EQ(opus["streams"][1]["disposition"]["attached_pic"], 1);
}

TEST(LossyOut, WhatMp3CannotHoldStreamsAndCompleteOutputs)
{
    TempDir dir;
    write_bytes(dir.path + "/six.flac", build_flac(6, 16, 20000).bytes);
    write_bytes(dir.path + "/two.flac", build_flac(2, 16, 40000).bytes);
    // Six channels fail alone in a batch.
    CommandResult r = mediaconv("convert -q " + q(dir.path + "/six.flac") + " " + q(dir.path + "/two.flac") + " --format mp3 -d " +
                                q(dir.path + "/m"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("six.flac: MP3 holds at most 2 channels"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir.path + "/m/two.mp3"));
    EXPECT_FALSE(fs::exists(dir.path + "/m/six.mp3"));
    // To a stream: no LAME frame to go back for, said once.
    r = run_command("(" + q(MC) + " convert -q " + q(dir.path + "/two.flac") + " --format mp3 -o - | cat > " + q(dir.path + "/s.mp3") + ")");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("standard output: not gapless on a stream"), std::string::npos) << r.err;
    EXPECT_GT(decoded_samples(dir.path + "/s.mp3", 2), 40000); // the encoder's delay and padding stay in
    // A complete output is left; one cut short is redone.
    for (const char *format : {"opus", "mp3"}) {
        const std::string out = dir.path + "/c", file = out + "/two." + format;
        ASSERT_EQ(mediaconv("convert -q " + q(dir.path + "/two.flac") + " --format " + format + " -d " + q(out)).exit_code, 0);
        r = mediaconv("convert -q --skip-existing " + q(dir.path + "/two.flac") + " --format " + format + " -d " + q(out) + " --report -");
        EXPECT_EQ(lines_of(r.out)[0]["status"], "skipped") << format;
        fs::resize_file(file, fs::file_size(file) - 300);
        r = mediaconv("convert -q --skip-existing " + q(dir.path + "/two.flac") + " --format " + format + " -d " + q(out) + " --report -");
        EXPECT_EQ(lines_of(r.out)[0]["status"], "ok") << format;
        EXPECT_EQ(decoded_samples(file, 2), std::string(format) == "opus" ? (40000LL * 48000 + 44099) / 44100 : 40000) << format;
    }
    // Options of other formats are usage errors.
    for (const char *args : {"--bitrate 128 -o x.flac", "--vbr-quality 3 -o x.opus", "--compression-level 5 -o x.mp3",
                             "--bitrate 128 --vbr-quality 3 -o x.mp3"})
        EXPECT_EQ(mediaconv("convert -q " + q(dir.path + "/two.flac") + " " + args).exit_code, 2) << args;
}

TEST(LossyOut, AnAlbumOnEightWorkersIsWhatOneWrites)
{
    Fixture fx = build_flac(layout_options({"", 2, 16, 44100, 4096, 44100 * 12}));
    TempDir dir;
    write_bytes(dir.path + "/a.flac", fx.bytes);
    std::string sheet = "FILE \"a.wav\" WAVE\n";
    for (int t = 1; t <= 6; t++)
        sheet += "  TRACK 0" + std::to_string(t) + " AUDIO\n    INDEX 01 00:" + ((t - 1) * 2 < 10 ? "0" : "") +
                 std::to_string((t - 1) * 2) + ":00\n";
    write_text(dir.path + "/a.cue", sheet);
    for (const char *format : {"opus", "mp3"}) {
        std::map<std::string, std::vector<uint8_t>> by[2];
        for (int k = 0; k < 2; k++) {
            const std::string out = dir.path + "/" + format + (k ? "8" : "1");
            ASSERT_EQ(mediaconv("convert -q -j " + std::string(k ? "8" : "1") + " --cue " + q(dir.path + "/a.cue") + " --format " +
                                format + " -d " + q(out)).exit_code, 0);
            for (const auto &e : fs::directory_iterator(out))
                by[k][e.path().filename().string()] = read_file(e.path().string());
        }
        ASSERT_EQ(by[0].size(), 6u) << format;
        EXPECT_TRUE(by[0] == by[1]) << format;
    }
}

} // namespace
