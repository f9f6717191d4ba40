// Loudness: the meter against libebur128 measuring the same samples whole, and mediaconv's
// test, info and convert against levels known beforehand and ffmpeg's ebur128 filter.
#include <gtest/gtest.h>
#include <ebur128.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <numbers>
#include <random>

#include <nlohmann/json.hpp>

#include "output/output.h"
#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace {

// 16-bit signals, interleaved.
using Signal = std::vector<int16_t>;

// Clamping comes before the cast, so a value outside 16 bits saturates instead of overflowing:
// 40000 becomes 32767. Halves round away from zero.
int16_t clip(double v)
{
    return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

// A sine of hz at dbfs (its peak), the same in every channel.
Signal sine(int rate, int channels, double seconds, double hz, double dbfs)
{
    // A part of a frame is dropped; 0.5 s at 44100 Hz gives 22050 frames.
    const auto frames = static_cast<size_t>(rate * seconds);
    // Full scale is 32767 here, so -20 dBFS gives an amplitude of 3276.7.
    const double amplitude = 32767 * std::pow(10.0, dbfs / 20);
    Signal s(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            s[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                clip(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return s;
}

// Pink noise (Paul Kellett's filter over seeded white noise), its level stepping by step_db
// every 5 s so that it has a range, each channel its own noise.
Signal pink(int rate, int channels, double seconds, double dbfs, double step_db, uint32_t seed)
{
    const auto frames = static_cast<size_t>(rate * seconds);
    // One seeded generator serves all channels in turn: a call with the same arguments repeats its
    // signal, while the channels of one signal differ.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> white(-1, 1);
    // The filter's memory, one set for each channel, carried from frame to frame. Shared memory
    // would mix the channels' noises.
    std::vector<std::array<double, 7>> b(static_cast<size_t>(channels), std::array<double, 7>{});
    Signal s(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; i++) {
        // Whole 5 s steps, counted modulo 3. With dbfs -20 and step_db -6 the levels are -20, -26
        // and -32, then -20 again from 15 s on.
        const double level = dbfs + step_db * static_cast<double>((i / static_cast<size_t>(rate * 5)) % 3);
        // The filter's sum can exceed 1, hence the division by 4. So dbfs is a nominal level, not
        // the loudness or peak that a meter would read.
        const double gain = 32767 * std::pow(10.0, level / 20) / 4;
        for (size_t c = 0; c < static_cast<size_t>(channels); c++) {
            auto &f = b[c];
            const double w = white(gen);
            f[0] = 0.99886 * f[0] + w * 0.0555179;
            f[1] = 0.99332 * f[1] + w * 0.0750759;
            f[2] = 0.96900 * f[2] + w * 0.1538520;
            f[3] = 0.86650 * f[3] + w * 0.3104856;
            f[4] = 0.55000 * f[4] + w * 0.5329522;
            f[5] = -0.7616 * f[5] - w * 0.0168980;
            const double p = f[0] + f[1] + f[2] + f[3] + f[4] + f[5] + f[6] + w * 0.5362;
            // Set after p is summed, so that the next sample adds this one's white noise. Moved
            // above the sum, the delay of one sample would be lost.
            f[6] = w * 0.115926;
            s[i * static_cast<size_t>(channels) + c] = clip(p * gain);
        }
    }
    return s;
}

// libebur128 over the whole signal at once, in its default channel map (FLAC's order).
Loudness reference(const Signal &s, int rate, int channels)
{
    // Each query below needs its mode asked for here; libebur128 returns an error for a measure it
    // was not set up to take.
    ebur128_state *st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK);
    // The centre weighs the same as left and right in the loudness sum.
    if (channels == 3)
        ebur128_set_channel(st, 2, EBUR128_CENTER);
    // The count is in frames, not in samples, hence the division by the channels.
    ebur128_add_frames_short(st, s.data(), s.size() / static_cast<size_t>(channels));
    Loudness l;
    double v = 0;
    // libebur128 reports minus infinity when no block passes the gate. The value then stays unset,
    // which is how Loudness says that there is none.
    if (ebur128_loudness_global(st, &v) == EBUR128_SUCCESS && v != -HUGE_VAL)
        l.integrated_lufs = v;
    if (ebur128_loudness_range(st, &v) == EBUR128_SUCCESS)
        l.range_lu = v;
    // Peaks are kept per channel; the signal's peak is the highest of them, as a linear value
    // where 1.0 is full scale.
    for (unsigned c = 0; c < static_cast<unsigned>(channels); c++) {
        ebur128_true_peak(st, c, &v);
        l.true_peak = std::max(l.true_peak, v);
        ebur128_sample_peak(st, c, &v);
        l.sample_peak = std::max(l.sample_peak, v);
    }
    ebur128_destroy(&st);
    return l;
}

// The meter fed s in pieces of the sizes given in turn (in frames).
std::shared_ptr<const LoudnessBlocks> metered(const Signal &s, int rate, int channels, std::vector<size_t> pieces)
{
    LoudnessMeter meter(PcmLayout{rate, channels, 16, std::nullopt});
    // Bytes in a frame, at two bytes a sample: 4 for stereo, 12 for six channels.
    const size_t frame = static_cast<size_t>(channels) * 2;
    // Here at counts bytes, and k picks the next piece size, starting over when the list ends.
    for (size_t at = 0, k = 0; at < s.size() * 2; k++) {
        // The last piece is cut to what is left. In stereo, pieces of 1, 4409 and 17 frames are 4,
        // 17636 and 68 bytes.
        const size_t n = std::min(pieces[k % pieces.size()] * frame, s.size() * 2 - at);
        // The meter hands out the place to write to: claim n bytes, fill them all, then advance by
        // the same n. Advancing before the copy would count bytes not yet written.
        uint8_t *to = meter.claim(n);
        std::memcpy(to, reinterpret_cast<const uint8_t *>(s.data()) + at, n);
        meter.advance(n);
        at += n;
    }
    return meter.result();
}

// For amplitudes, not powers: 0.5 gives about -6.02 dB. Zero gives minus infinity, so a comparison
// within a tolerance needs a signal that is not silent.
double db(double linear)
{
    return 20 * std::log10(linear);
}

struct MeterCase {
    // Also the end of the test's name, so it must be unique and hold just letters, digits and
    // underscores.
    const char *name;
    int rate, channels;
    Signal signal;
};

// The parameter is an index into meter_cases(). Its tests run as Signals/Meter, so the plain
// TEST(Meter, ...) ones are a suite of their own and take no parameter.
class Meter : public ::testing::TestWithParam<size_t> {};

// The signals are made at the first call and then shared by the test and by the function that
// names its instances.
const std::vector<MeterCase> &meter_cases()
{
    static const std::vector<MeterCase> cases = {
        {"stereo_44k_pink", 44100, 2, pink(44100, 2, 31, -20, -6, 1)},
        {"stereo_48k_sine", 48000, 2, sine(48000, 2, 12, 997, -3)},
        {"mono_44k_pink", 44100, 1, pink(44100, 1, 16, -12, 4, 2)},
        {"three_48k_pink", 48000, 3, pink(48000, 3, 16, -18, -3, 3)},
        {"six_96k_pink", 96000, 6, pink(96000, 6, 16, -18, -3, 4)}, // 5.1: the LFE left out
        {"stereo_192k_pink", 192000, 2, pink(192000, 2, 8, -14, -5, 5)},
        {"stereo_44k_half_second", 44100, 2, pink(44100, 2, 0.5, -20, 0, 6)},
    };
    return cases;
}

TEST_P(Meter, MeasuresWhatLibebur128MeasuresWhole)
{
    // A reference into the static list, so the samples are not copied for each run.
    const MeterCase &c = meter_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    const Loudness want = reference(c.signal, c.rate, c.channels);
    // Pieces that cut the 100 ms steps anywhere, and one piece for all.
    for (const std::vector<size_t> &pieces : {std::vector<size_t>{4096}, std::vector<size_t>{1, 4409, 17, 30000}}) {
        // The blocks must outlive the call to loudness_of, which is given plain pointers to them.
        const std::shared_ptr<const LoudnessBlocks> blocks = metered(c.signal, c.rate, c.channels, pieces);
        ASSERT_TRUE(blocks);
        const Loudness got = loudness_of({blocks.get()});
        // Presence is compared first and ends the test on a difference, so both values can be
        // dereferenced below if one is there.
        ASSERT_EQ(got.integrated_lufs.has_value(), want.integrated_lufs.has_value());
        if (want.integrated_lufs) {
            EXPECT_NEAR(*got.integrated_lufs, *want.integrated_lufs, 0.01);
        }
        // A range is required of the half-second signal too, though it is shorter than the 3 s
        // window that ranges are taken over.
        ASSERT_TRUE(got.range_lu && want.range_lu);
        EXPECT_NEAR(*got.range_lu, *want.range_lu, 0.01);
        // In decibels the tolerance is relative: 0.01 dB is about 0.1 % of the peak, whatever its
        // height.
        EXPECT_NEAR(db(got.true_peak), db(want.true_peak), 0.01);
        // The highest sample comes from no filter, so it must agree to within floating-point
        // rounding.
        EXPECT_DOUBLE_EQ(got.sample_peak, want.sample_peak);
    }
}

// The end, 7, is exclusive and must equal the number of cases: a case added without raising it is
// not run, and one removed without lowering it gives an index past the end.
INSTANTIATE_TEST_SUITE_P(Signals, Meter, ::testing::Range<size_t>(0, 7),
                         [](const auto &info) { return std::string(meter_cases()[info.param].name); });

TEST(Meter, AnAlbumIsItsTracksGatedAsOne)
{
    // A loud track and a quiet one: the album's loudness is of both, as libebur128 gates
    // several states as one.
    const Signal loud = pink(44100, 2, 10, -10, 0, 7), quiet = pink(44100, 2, 20, -30, 0, 8);
    ebur128_state *a = ebur128_init(2, 44100, EBUR128_MODE_I), *b = ebur128_init(2, 44100, EBUR128_MODE_I);
    ebur128_add_frames_short(a, loud.data(), loud.size() / 2);
    ebur128_add_frames_short(b, quiet.data(), quiet.size() / 2);
    ebur128_state *both[] = {a, b};
    double want = 0;
    // Averaging the tracks' own values would not give this. The quiet track is 20 dB lower and
    // twice as long, so the ungated mean lies some 4.7 LU under the loud track. The relative gate
    // is 10 LU lower still, at about -14.7, and the quiet blocks at about -20 fall below it.
    ASSERT_EQ(ebur128_loudness_global_multiple(both, 2, &want), EBUR128_SUCCESS);
    ebur128_destroy(&a);
    ebur128_destroy(&b);
    const auto x = metered(loud, 44100, 2, {4096}), y = metered(quiet, 44100, 2, {4096});
    // The two meters ran apart; their blocks are gated together only here.
    const Loudness album = loudness_of({x.get(), y.get()});
    ASSERT_TRUE(album.integrated_lufs);
    EXPECT_NEAR(*album.integrated_lufs, want, 0.01);
    // Peaks are not gated: the album's is the higher of its tracks', with no tolerance.
    EXPECT_EQ(album.true_peak, std::max(x->true_peak, y->true_peak));
}

TEST(Meter, SilenceHasNoLoudness)
{
    const Signal silence(44100 * 2 * 5, 0);
    const auto blocks = metered(silence, 44100, 2, {4096});
    const Loudness l = loudness_of({blocks.get()});
    // Zero samples lie under the absolute gate of -70 LUFS, so no block is left to average.
    EXPECT_FALSE(l.integrated_lufs);
    EXPECT_FALSE(l.range_lu);
    // The peak is linear, so silence is 0 here; minus infinity appears only once it is turned into
    // decibels.
    EXPECT_EQ(l.true_peak, 0);
}


// ---- mediaconv

namespace fs = std::filesystem;
using nlohmann::json;

// s as a 16-bit FLAC file, with comments.
void write_flac(const std::string &path, int rate, int channels, const Signal &s, std::vector<std::string> comments = {})
{
    FixtureOptions o;
    o.channels = static_cast<unsigned>(channels);
    o.sample_rate = static_cast<unsigned>(rate);
    // Samples per channel, so a stereo signal of 88200 values states 44100.
    o.samples = s.size() / static_cast<size_t>(channels);
    // Takes channel c of frame i from the interleaved samples. It holds s by reference, which is
    // enough because the file is built before this function returns.
    o.signal = [&s, channels](unsigned c, uint64_t i) { return static_cast<int32_t>(s[i * static_cast<uint64_t>(channels) + c]); };
    if (!comments.empty())
        o.comment_blocks = {comments};
    write_bytes(path, build_flac(o).bytes);
}

// The parts must share one rate and channel count, as nothing here checks it; a part ending inside
// a frame would shift the channels of those after it.
Signal joined(std::vector<Signal> parts)
{
    Signal all;
    for (const Signal &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The records of a run with --report -, by input (and track).
std::map<std::string, json> records(const CommandResult &r)
{
    // Keys are the bare file name, with #1 and so on for a track. Files of the same name in two
    // folders would overwrite each other, so this suits runs whose names differ. Lines without an
    // input are passed over.
    std::map<std::string, json> by;
    for (const json &rec : lines_of(r.out))
        if (rec.contains("input"))
            by[fs::path(rec["input"].get<std::string>()).filename().string() +
               (rec.contains("track") && !rec["track"].is_null() ? "#" + std::to_string(rec["track"].get<int>()) : "")] = rec;
    return by;
}

// What ffmpeg's ebur128 filter (its own K-weighting, gating and 192 kHz true-peak resampler) says.
struct Ffmpeg {
    double integrated, range, true_peak;
};
Ffmpeg ffmpeg_ebur128(const std::string &path)
{
    // The null output discards the audio; the figures come in ffmpeg's log.
    const CommandResult r = run_command("ffmpeg -nostats -hide_banner -i " + q(path) + " -af ebur128=peak=true -f null -");
    const std::string err = r.err + r.out;
    // The filter also logs running values under the same labels, so the search must start at the
    // final summary.
    const size_t summary = err.rfind("Summary:");
    EXPECT_NE(summary, std::string::npos) << err;
    // stod skips the spaces after the label and stops at the unit. A label not found gives NaN,
    // which fails every EXPECT_NEAR it is used in.
    auto after = [&](const std::string &key) {
        const size_t at = err.find(key, summary);
        return at == std::string::npos ? NAN : std::stod(err.substr(at + key.size()));
    };
    return {after("I:"), after("LRA:"), after("Peak:")};
}

std::string comments_of(const std::string &flac)
{
    return run_command("metaflac --export-tags-to=- " + q(flac)).out;
}

// Formats an expected value as printf does, so that it can be compared as text. The format must
// take exactly one double, and text beyond 63 characters is cut.
std::string printed(const char *format, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

TEST(Loudness, KnownLevelsInTestInfoAndTheReport)
{
    TempDir dir;
    struct Known {
        const char *name;
        int rate, channels;
        Signal signal;
        double lufs, peak_db; // BS.1770: a 1 kHz sine in each of two channels reads its level
    };
    // A sine's mean power is 3.01 dB under its peak. BS.1770 adds the channels' powers, and two
    // equal channels bring those 3.01 dB back: -23 reads -23. One channel at -20 reads -23.01.
    const Known known[] = {
        {"sine_44k.flac", 44100, 2, sine(44100, 2, 20, 1000, -23), -23.0, -23.0},
        {"sine_48k.flac", 48000, 2, sine(48000, 2, 20, 1000, -23), -23.0, -23.0},
        {"loud_sine.flac", 44100, 2, sine(44100, 2, 10, 997, -3), -3.0, -3.0},
        {"mono_sine.flac", 44100, 1, sine(44100, 1, 10, 1000, -20), -23.01, -20.0}, // one channel: 3 dB less
    };
    // The files are passed in the order of known, which the comparison with info by index relies
    // on.
    std::string files;
    for (const Known &k : known) {
        write_flac(dir.path + "/" + k.name, k.rate, k.channels, k.signal);
        files += " " + q(dir.path + "/" + k.name);
    }
    const CommandResult r = mediaconv("test --loudness --report -" + files);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto recs = records(r);
    for (const Known &k : known) {
        SCOPED_TRACE(k.name);
        const json &l = recs.at(k.name)["loudness"];
        EXPECT_NEAR(l["integrated_lufs"].get<double>(), k.lufs, 0.05);
        // A steady tone has no spread of loudness.
        EXPECT_NEAR(l["range_lu"].get<double>(), 0, 0.1);
        // The report gives the sample peak as a linear value but the true peak already in dBTP, so
        // only this one is converted.
        EXPECT_NEAR(20 * std::log10(l["sample_peak"].get<double>()), k.peak_db, 0.01);
        EXPECT_NEAR(l["true_peak_dbtp"].get<double>(), k.peak_db, 0.1);
        EXPECT_TRUE(l["album"].is_object()); // the folder's files
        // The line with --report -, on stderr.
        EXPECT_NE(r.err.find(k.name + std::string(": ") + printed("%.2f LUFS, LRA ", l["integrated_lufs"].get<double>())),
                  std::string::npos) << r.err;
    }
    // All four in one folder: one album, said after its last file.
    EXPECT_EQ(recs.at("sine_44k.flac")["loudness"]["album"], recs.at("mono_sine.flac")["loudness"]["album"]);
    // The album's line is named by its folder.
    EXPECT_NE(r.err.find(dir.path + " (album): "), std::string::npos) << r.err;

    // A folder is one album however its files are named.
    const CommandResult named = run_command("cd " + q(dir.path) + " && " + q(MC) + " test --loudness --report - ./sine_44k.flac " +
                                            q(dir.path + "/loud_sine.flac"));
    // One file was given by a relative path and the other by its full path. Grouping by the text
    // of the path would split them into two albums.
    const auto by_name = records(named);
    ASSERT_EQ(by_name.size(), 2u) << named.out;
    EXPECT_EQ(by_name.at("sine_44k.flac")["loudness"]["album"], by_name.at("loud_sine.flac")["loudness"]["album"]);
    EXPECT_NE(by_name.at("sine_44k.flac")["loudness"]["album"], by_name.at("sine_44k.flac")["loudness"]["integrated_lufs"]);

    // info decodes for it, and says the same.
    const CommandResult info = mediaconv("info --loudness --json" + files);
    ASSERT_EQ(info.exit_code, 0) << info.err;
    const json described = json::parse(info.out);
    // Compared exactly, with no tolerance: both commands must reach the same numbers, album
    // included.
    for (size_t i = 0; i < std::size(known); i++)
        EXPECT_EQ(described[i]["loudness"], recs.at(known[i].name)["loudness"]) << known[i].name;
    const CommandResult text = mediaconv("info --loudness " + q(dir.path + "/loud_sine.flac"));
    EXPECT_NE(text.out.find("  loudness: -3.00 LUFS, LRA 0.0 LU, true peak "), std::string::npos) << text.out;
}

TEST(Loudness, AgreesWithFfmpegsEbur128)
{
    TempDir dir;
    // 5.1 in FLAC's order, its LFE far louder than the rest: it must count for nothing.
    Signal surround = pink(48000, 6, 20, -30, -6, 9);
    // Must have as many samples as surround has frames: both last 20 s at 48 kHz, 960000 of each.
    const Signal lfe = pink(48000, 1, 20, -3, 0, 10);
    // Index 3 of each six is the LFE in FLAC's channel order.
    for (size_t i = 0; i < lfe.size(); i++)
        surround[i * 6 + 3] = lfe[i];
    const std::vector<std::tuple<const char *, int, int, Signal>> cases = {
        {"pink.flac", 44100, 2, pink(44100, 2, 30, -20, -6, 11)},
        {"surround.flac", 48000, 6, surround},
        {"sine_hi.flac", 96000, 2, sine(96000, 2, 10, 7000, -1)},
    };
    std::string files;
    for (const auto &[name, rate, channels, signal] : cases) {
        write_flac(dir.path + "/" + name, rate, channels, signal);
        files += " " + q(dir.path + "/" + name);
    }
    const CommandResult r = mediaconv("test --loudness --report -" + files);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto recs = records(r);
    for (const auto &[name, rate, channels, signal] : cases) {
        SCOPED_TRACE(name);
        // Reads the same file from disk, so both measure the same decoded samples.
        const Ffmpeg f = ffmpeg_ebur128(dir.path + "/" + name);
        const json &l = recs.at(name)["loudness"];
        // ffmpeg prints one decimal: its rounding on top of the tolerance.
        EXPECT_NEAR(l["integrated_lufs"].get<double>(), f.integrated, 0.1 + 0.05);
        EXPECT_NEAR(l["range_lu"].get<double>(), f.range, 0.5 + 0.05);
        EXPECT_NEAR(l["true_peak_dbtp"].get<double>(), f.true_peak, 0.2 + 0.05);
    }
}

TEST(Loudness, SilenceHasNoneAndGetsNoGain)
{
    TempDir dir;
    const std::string in = dir.path + "/silence.flac";
    write_flac(in, 44100, 2, Signal(44100 * 2 * 12, 0)); // long enough to be probed: more than 1024 bytes
    const CommandResult r = mediaconv("test --loudness " + q(in));
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("silence.flac: silent or under 0.4 s: no loudness, range or gain (no block passes the gate), true peak -inf dBTP"),
              std::string::npos) << r.out;
    const CommandResult c = mediaconv("convert -q --replaygain album --report - " + q(in) + " -o " + q(dir.path + "/o.flac"));
    ASSERT_EQ(c.exit_code, 0) << c.err;
    const json l = lines_of(c.out)[0]["loudness"];
    // JSON has no number for minus infinity, so the true peak is null where the text output says
    // -inf.
    EXPECT_TRUE(l["integrated_lufs"].is_null() && l["range_lu"].is_null() && l["true_peak_dbtp"].is_null()) << l;
    // The name's common start is searched for, so no gain, peak or reference tag may be there, not
    // even a gain of zero.
    EXPECT_EQ(comments_of(dir.path + "/o.flac").find("REPLAYGAIN"), std::string::npos);
}

// The Q7.8 value of RFC 7845 for a loudness, worked out here: (-23 - lufs) x 256, rounded.
TEST(ReplayGain, TagsInFlacMp3AndOpus)
{
    TempDir dir;
    const std::string in = dir.path + "/in.flac";
    // Gains of some earlier tagging, which must all go.
    write_flac(in, 44100, 2, sine(44100, 2, 10, 997, -3),
               {"TITLE=Sine", "REPLAYGAIN_TRACK_GAIN=+9.99 dB", "replaygain_album_peak=1.0", "R128_TRACK_GAIN=999"});
    const CommandResult r = mediaconv("convert -q --replaygain track --report - " + q(in) + " -o " + q(dir.path + "/o.flac"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json l = lines_of(r.out)[0]["loudness"];
    // The peak tag is linear, so dBTP is turned back: -3 dBTP is about 0.708.
    const double lufs = l["integrated_lufs"], peak = std::pow(10.0, l["true_peak_dbtp"].get<double>() / 20);
    EXPECT_TRUE(l["album"].is_null());
    // The reference is -18 LUFS, so about -3 LUFS needs -18 + 3 = -15 dB.
    const std::string gain = printed("%.2f dB", -18 - lufs);
    // Pins the number itself; the line above only follows what was measured.
    EXPECT_EQ(gain, "-15.00 dB");
    // The whole list is compared, so this also proves that the title stays and that the old tags
    // are gone, the lower-case and R128 ones included.
    EXPECT_EQ(comments_of(dir.path + "/o.flac"), "TITLE=Sine\nREPLAYGAIN_TRACK_GAIN=" + gain + "\nREPLAYGAIN_TRACK_PEAK=" +
                                                     printed("%.6f", peak) + "\nREPLAYGAIN_REFERENCE_LOUDNESS=-18.00 LUFS\n");
    // The sample peak when asked.
    ASSERT_EQ(mediaconv("convert -q --replaygain track --peak sample " + q(in) + " -o " + q(dir.path + "/s.flac")).exit_code, 0);
    EXPECT_NE(comments_of(dir.path + "/s.flac").find("REPLAYGAIN_TRACK_PEAK=" + printed("%.6f", l["sample_peak"].get<double>())),
              std::string::npos);

    // MP3: TXXX frames of the same names and values.
    ASSERT_EQ(mediaconv("convert -q --replaygain track " + q(in) + " -o " + q(dir.path + "/o.mp3")).exit_code, 0);
    // ffprobe lists a TXXX frame under its description, so the names can be looked up as they are
    // in FLAC.
    const json mp3 = json::parse(run_command("ffprobe -v error -show_entries format_tags -of json " + q(dir.path + "/o.mp3")).out);
    EXPECT_EQ(mp3["format"]["tags"]["REPLAYGAIN_TRACK_GAIN"], gain);
    EXPECT_EQ(mp3["format"]["tags"]["REPLAYGAIN_REFERENCE_LOUDNESS"], "-18.00 LUFS");
    EXPECT_FALSE(mp3["format"]["tags"].contains("R128_TRACK_GAIN"));

    // Opus: R128_TRACK_GAIN of about -3 LUFS is about (-23 + 3) x 256 = -5120, the header's gain 0.
    ASSERT_EQ(mediaconv("convert -q --replaygain track " + q(in) + " -o " + q(dir.path + "/o.opus")).exit_code, 0);
    const std::string opus = run_command("opusinfo " + q(dir.path + "/o.opus")).out;
    const long q78 = std::lround((-23 - lufs) * 256);
    // Two steps of 1/256 dB leave the measured loudness less than 0.01 LU of play around -3.
    EXPECT_NEAR(q78, -5120, 2);
    // The newline ends the number, so a longer one that starts with the same digits does not
    // match.
    EXPECT_NE(opus.find("R128_TRACK_GAIN=" + std::to_string(q78) + "\n"), std::string::npos) << opus;
    EXPECT_EQ(opus.find("REPLAYGAIN"), std::string::npos) << opus;
    EXPECT_EQ(opus.find("=999"), std::string::npos) << opus;
    const std::vector<uint8_t> bytes = read_file(dir.path + "/o.opus");
    const std::string text(bytes.begin(), bytes.end());
    const size_t head = text.find("OpusHead");
    ASSERT_NE(head, std::string::npos);
    // The gain is a little-endian 16-bit field after the 8-byte mark, version, channel count,
    // pre-skip and input rate: 8 + 1 + 1 + 2 + 4 = 16. Players apply it along with the tag, so a
    // gain in both would count twice.
    EXPECT_EQ(bytes[head + 16] | bytes[head + 17] << 8, 0); // output gain

    // WAV has no place for it: said once, the gains of each on stderr and in the report.
    write_flac(dir.path + "/in2.flac", 44100, 2, sine(44100, 2, 5, 440, -10));
    const CommandResult wav = mediaconv("convert -q --replaygain album -d " + q(dir.path + "/wav") + " " + q(in) + " " +
                                        q(dir.path + "/in2.flac"));
    ASSERT_EQ(wav.exit_code, 0) << wav.err;
    const std::string once = "WAV carries no ReplayGain";
    // A second notice would make the first and last positions differ.
    EXPECT_EQ(wav.err.find(once), wav.err.rfind(once)) << wav.err;
    EXPECT_NE(wav.err.find("in.wav: ReplayGain track gain -15.00 dB, peak "), std::string::npos) << wav.err;
}

TEST(ReplayGain, AnAlbumsValuesInEveryTrackOnOneWorkerOrEight)
{
    TempDir dir;
    // Three tracks of three levels, split by a sheet.
    write_flac(dir.path + "/disc.flac", 44100, 2,
               joined({pink(44100, 2, 6, -10, 0, 12), pink(44100, 2, 6, -20, 0, 13), pink(44100, 2, 6, -30, 0, 14)}));
    write_text(dir.path + "/disc.cue",
               "FILE \"disc.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:06:00\n"
               "  TRACK 03 AUDIO\n    INDEX 01 00:12:00\n");
    // Tags by output file name, one map for each worker count, so that the two runs can be
    // compared whole.
    std::map<std::string, std::string> tags[2];
    for (int k = 0; k < 2; k++) {
        const std::string out = dir.path + (k ? "/j8" : "/j1");
        const CommandResult r = mediaconv(std::string("convert -q --replaygain album --format flac --report - -j ") + (k ? "8" : "1") +
                                          " --cue " + q(dir.path + "/disc.cue") + " -d " + q(out));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto recs = records(r);
        ASSERT_EQ(recs.size(), 3u);
        // Any track's record would do, as each carries the album's values.
        const double album = recs.at("disc.flac#1")["loudness"]["album"]["integrated_lufs"];
        std::set<std::string> track_gains;
        for (const auto &e : fs::directory_iterator(out)) {
            const std::string c = comments_of(e.path().string());
            tags[k][e.path().filename().string()] = c;
            EXPECT_NE(c.find("REPLAYGAIN_ALBUM_GAIN=" + printed("%.2f dB", -18 - album) + "\n"), std::string::npos) << c;
            // The tag's name and equals sign take 22 characters, which leaves 8 for the value. If
            // the tag is missing, substr throws and the test fails.
            track_gains.insert(c.substr(c.find("REPLAYGAIN_TRACK_GAIN="), 30));
        }
        EXPECT_EQ(track_gains.size(), 3u); // each its own
    }
    // The text must be identical: neither the worker count nor the order in which tracks finish
    // may show in the tags.
    EXPECT_EQ(tags[0], tags[1]);

    // Without a sheet, an album is the files of one folder.
    for (const char *f : {"a/1.flac", "a/2.flac", "b/1.flac"}) {
        fs::create_directories(fs::path(dir.path + "/lib/" + f).parent_path());
        // The seed is the same for all three, so a/1 and b/1 hold the same audio. Only the quieter
        // a/2 makes the two albums differ.
        write_flac(dir.path + "/lib/" + f, 44100, 2, pink(44100, 2, 4, f[2] == '1' ? -12 : -24, 0, 15));
    }
    const CommandResult r = mediaconv("convert -q -r --replaygain album --format flac --report - " + q(dir.path + "/lib") + " -d " +
                                      q(dir.path + "/out"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The output repeats the folders below lib, so one relative path names both a source and its
    // result.
    auto album_gain = [&](const std::string &f) {
        const std::string c = comments_of(dir.path + "/out/" + f);
        return c.substr(c.find("REPLAYGAIN_ALBUM_GAIN="), 30);
    };
    EXPECT_EQ(album_gain("a/1.flac"), album_gain("a/2.flac"));
    EXPECT_NE(album_gain("a/1.flac"), album_gain("b/1.flac"));
}

TEST(Loudness, AnAlbumIsNeverCutByAShard)
{
    TempDir dir;
    std::vector<std::string> all;
    for (const char *folder : {"x", "y", "z/w", "v"})
        for (int n = 0; n < 3; n++) {
            const std::string f = std::string(folder) + "/" + std::to_string(n) + ".flac";
            fs::create_directories(dir.path + "/" + folder);
            // Each file has its own seed, and the level falls with n, so the folders' albums can
            // be told apart.
            write_flac(dir.path + "/" + f, 8000, 1, pink(8000, 1, 1, -20 - n, 0, static_cast<uint32_t>(all.size())));
            all.push_back(f);
        }
    // A file in the top folder itself, an album of one whose relative folder is empty.
    write_flac(dir.path + "/top.flac", 8000, 1, pink(8000, 1, 1, -20, 0, 99));
    auto run = [&](const std::string &shard) {
        const CommandResult r = mediaconv("test --loudness -r --report -" + shard + " " + q(dir.path));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Keyed by relative path, not with records(): 0.flac is in four folders and would
        // overwrite itself there.
        std::map<std::string, json> by;
        for (const json &rec : lines_of(r.out))
            if (rec.contains("input"))
                by[fs::relative(rec["input"].get<std::string>(), dir.path).string()] = rec["loudness"]["album"];
        return by;
    };
    const auto whole = run("");
    // Four folders of three files and the one on top.
    ASSERT_EQ(whole.size(), 13u);
    std::map<std::string, int> shard_of_folder;
    size_t seen = 0;
    for (int k = 0; k < 3; k++)
        for (const auto &[file, album] : run(" --shard " + std::to_string(k) + "/3")) {
            seen++;
            const std::string folder = fs::path(file).parent_path().string();
            // emplace stores k only for a folder not seen before and otherwise returns the stored
            // shard. A folder first met in shard 0 thus fails when one of its files turns up in
            // shard 1.
            EXPECT_EQ(shard_of_folder.emplace(folder, k).first->second, k) << file; // its folder's shard
            EXPECT_EQ(album, whole.at(file)) << file;                               // the album whole
        }
    // With each folder in one shard, 13 in total means that no file was left out or measured
    // twice.
    EXPECT_EQ(seen, 13u);
}

TEST(Loudness, EightWorkersMeasureWhatOneDoes)
{
    TempDir dir;
    const std::string in = dir.path + "/long.flac";
    // The level steps every 5 s over 40 s, so there is a range to compare as well.
    write_flac(in, 44100, 2, pink(44100, 2, 40, -16, -5, 16));
    json l[2];
    for (int k = 0; k < 2; k++) {
        const CommandResult r = mediaconv(std::string("test --loudness --report - -j ") + (k ? "8" : "1") + " " + q(in));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        l[k] = lines_of(r.out)[0]["loudness"];
    }
    // Near, not equal: the measures may differ slightly with the number of workers.
    for (const char *key : {"integrated_lufs", "range_lu", "true_peak_dbtp", "sample_peak"})
        EXPECT_NEAR(l[0][key].get<double>(), l[1][key].get<double>(), 0.01) << key;
}

TEST(ReplayGain, SkipExistingLeavesOnlyWholeAlbums)
{
    TempDir dir;
    fs::create_directories(dir.path + "/in");
    for (const char *f : {"a.flac", "b.flac"})
        write_flac(dir.path + "/in/" + f, 44100, 2, pink(44100, 2, 3, f[0] == 'a' ? -10 : -30, 0, 17));
    // All the runs share these arguments, so they look for the same two outputs.
    const std::string args = "convert -q --replaygain album --format flac --report - -d " + q(dir.path + "/out") + " " +
                             q(dir.path + "/in/a.flac") + " " + q(dir.path + "/in/b.flac");
    ASSERT_EQ(mediaconv(args).exit_code, 0);
    // records() is sorted by name, so the text does not depend on which file finished first.
    auto statuses = [&](const CommandResult &r) {
        std::string s;
        for (const auto &[name, rec] : records(r))
            s += name + "=" + rec["status"].get<std::string>() + " ";
        return s;
    };
    EXPECT_EQ(statuses(mediaconv(args + " --skip-existing")), "a.flac=skipped b.flac=skipped ");
    // One output gone: the album is measured and written again, both its files.
    fs::remove(dir.path + "/out/b.flac");
    const CommandResult again = mediaconv(args + " --skip-existing");
    // a.flac still had its output, yet it must be ok and not skipped: the album's gain needs both
    // files measured.
    EXPECT_EQ(statuses(again), "a.flac=ok b.flac=ok ") << again.err;
    EXPECT_NE(comments_of(dir.path + "/out/b.flac").find("REPLAYGAIN_ALBUM_GAIN="), std::string::npos);
    EXPECT_EQ(comments_of(dir.path + "/out/a.flac"), comments_of(dir.path + "/out/a.flac"));
}

TEST(ReplayGain, WhatCannotBeMeasuredFirst)
{
    TempDir dir;
    const std::string in = dir.path + "/in.flac";
    write_flac(in, 8000, 1, sine(8000, 1, 1, 440, -6));
    // The choice of peak means nothing without --replaygain, so the command line is refused with
    // 2.
    EXPECT_EQ(mediaconv("convert --peak sample " + q(in) + " -o " + q(dir.path + "/o.flac")).exit_code, 2);
    const CommandResult piped = mediaconv("convert --replaygain track - -o " + q(dir.path + "/o.flac") + " < " + q(in));
    // Measuring and then converting takes two reads, and standard input gives its data once. This
    // shows in the arguments, hence 2.
    EXPECT_EQ(piped.exit_code, 2);
    EXPECT_NE(piped.err.find("standard input cannot be"), std::string::npos) << piped.err;
    const std::string fifo = dir.path + "/fifo.flac";
    // Nothing ever writes to this FIFO, so an ordinary open for reading would block and hang the
    // test; the refusal has to come first.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const CommandResult streamed = mediaconv("convert --replaygain track " + q(fifo) + " -o " + q(dir.path + "/f.flac"));
    // 1 is the code of a file that failed, against 2 for a command line that is refused.
    EXPECT_EQ(streamed.exit_code, 1);
    EXPECT_NE(streamed.err.find("reads each input twice"), std::string::npos) << streamed.err;
    EXPECT_FALSE(fs::exists(dir.path + "/f.flac"));
}

} // namespace
