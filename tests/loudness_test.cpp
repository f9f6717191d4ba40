// Loudness: the meter against libebur128 measuring the same samples whole, and mediaconv's
// test, info and convert against levels known beforehand and ffmpeg's ebur128 filter.
#include <gtest/gtest.h>
#include <ebur128.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "output/output.h"
#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace {

// 16-bit signals, interleaved.
using Signal = std::vector<int16_t>;

int16_t clip(double v)
{
    return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

// A sine of hz at dbfs (its peak), the same in every channel.
Signal sine(int rate, int channels, double seconds, double hz, double dbfs)
{
    const auto frames = static_cast<size_t>(rate * seconds);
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
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> white(-1, 1);
    std::vector<std::array<double, 7>> b(static_cast<size_t>(channels), std::array<double, 7>{});
    Signal s(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; i++) {
        const double level = dbfs + step_db * static_cast<double>((i / static_cast<size_t>(rate * 5)) % 3);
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
            f[6] = w * 0.115926;
            s[i * static_cast<size_t>(channels) + c] = clip(p * gain);
        }
    }
    return s;
}

// libebur128 over the whole signal at once, in its default channel map (FLAC's order).
Loudness reference(const Signal &s, int rate, int channels)
{
    ebur128_state *st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK);
    if (channels == 3)
        ebur128_set_channel(st, 2, EBUR128_CENTER);
    ebur128_add_frames_short(st, s.data(), s.size() / static_cast<size_t>(channels));
    Loudness l;
    double v = 0;
    if (ebur128_loudness_global(st, &v) == EBUR128_SUCCESS && v != -HUGE_VAL)
        l.integrated_lufs = v;
    if (ebur128_loudness_range(st, &v) == EBUR128_SUCCESS)
        l.range_lu = v;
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
    const size_t frame = static_cast<size_t>(channels) * 2;
    for (size_t at = 0, k = 0; at < s.size() * 2; k++) {
        const size_t n = std::min(pieces[k % pieces.size()] * frame, s.size() * 2 - at);
        uint8_t *to = meter.claim(n);
        std::memcpy(to, reinterpret_cast<const uint8_t *>(s.data()) + at, n);
        meter.advance(n);
        at += n;
    }
    return meter.result();
}

double db(double linear)
{
    return 20 * std::log10(linear);
}

struct MeterCase {
    const char *name;
    int rate, channels;
    Signal signal;
};

class Meter : public ::testing::TestWithParam<size_t> {};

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
    const MeterCase &c = meter_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    const Loudness want = reference(c.signal, c.rate, c.channels);
    // Pieces that cut the 100 ms steps anywhere, and one piece for all.
    for (const std::vector<size_t> &pieces : {std::vector<size_t>{4096}, std::vector<size_t>{1, 4409, 17, 30000}}) {
        const std::shared_ptr<const LoudnessBlocks> blocks = metered(c.signal, c.rate, c.channels, pieces);
        ASSERT_TRUE(blocks);
        const Loudness got = loudness_of({blocks.get()});
        ASSERT_EQ(got.integrated_lufs.has_value(), want.integrated_lufs.has_value());
        if (want.integrated_lufs) {
            EXPECT_NEAR(*got.integrated_lufs, *want.integrated_lufs, 0.01);
        }
        ASSERT_TRUE(got.range_lu && want.range_lu);
        EXPECT_NEAR(*got.range_lu, *want.range_lu, 0.01);
        EXPECT_NEAR(db(got.true_peak), db(want.true_peak), 0.01);
        EXPECT_DOUBLE_EQ(got.sample_peak, want.sample_peak);
    }
}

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
    ASSERT_EQ(ebur128_loudness_global_multiple(both, 2, &want), EBUR128_SUCCESS);
    ebur128_destroy(&a);
    ebur128_destroy(&b);
    const auto x = metered(loud, 44100, 2, {4096}), y = metered(quiet, 44100, 2, {4096});
    const Loudness album = loudness_of({x.get(), y.get()});
    ASSERT_TRUE(album.integrated_lufs);
    EXPECT_NEAR(*album.integrated_lufs, want, 0.01);
    EXPECT_EQ(album.true_peak, std::max(x->true_peak, y->true_peak));
}

TEST(Meter, SilenceHasNoLoudness)
{
    const Signal silence(44100 * 2 * 5, 0);
    const auto blocks = metered(silence, 44100, 2, {4096});
    const Loudness l = loudness_of({blocks.get()});
    EXPECT_FALSE(l.integrated_lufs);
    EXPECT_FALSE(l.range_lu);
    EXPECT_EQ(l.true_peak, 0);
}

} // namespace
