// EBU R128. libebur128 K-weights the signal and gives the energy of the last 400 ms and 3 s;
// the meter asks for them every 100 ms and every second, as its own gating would, and keeps
// them: a track's few kilobytes, where libebur128's state holds 3 s of audio. The gates are
// then applied here, to one track or an album's tracks at once, which may have been measured
// on different workers at different times.
#include <ebur128.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

#include "chunk_pipe.h"
#include "pcm_shorts.h"
#include "output/output.h"
#include "true_peak.h"

namespace {

struct StateDeleter {
    void operator()(ebur128_state *s) const { ebur128_destroy(&s); }
};
using Ebur = std::unique_ptr<ebur128_state, StateDeleter>;

// Where each channel sits, by the speaker mask, for its weight: the LFE counts for nothing,
// the surrounds (between 60 and 120 degrees) 1.41, the rest 1.
std::vector<int> channel_map(int channels, uint32_t mask)
{
    std::vector<int> map;
    const bool sides = (mask & 0x600) != 0; // side speakers make the back ones rear surrounds
    for (int bit = 0; bit < 18 && map.size() < static_cast<size_t>(channels); bit++) {
        if (!(mask & (1u << bit)))
            continue;
        switch (1u << bit) {
        case 0x1: map.push_back(EBUR128_LEFT); break;
        case 0x2: map.push_back(EBUR128_RIGHT); break;
        case 0x8: map.push_back(EBUR128_UNUSED); break;
        case 0x10: map.push_back(sides ? EBUR128_Mp135 : EBUR128_LEFT_SURROUND); break;
        case 0x20: map.push_back(sides ? EBUR128_Mm135 : EBUR128_RIGHT_SURROUND); break;
        case 0x200: map.push_back(EBUR128_Mp090); break;
        case 0x400: map.push_back(EBUR128_Mm090); break;
        default: map.push_back(EBUR128_CENTER); break; // a weight of 1
        }
    }
    map.resize(static_cast<size_t>(channels), EBUR128_CENTER);
    return map;
}

double energy_of(double lufs)
{
    return lufs == -HUGE_VAL ? 0 : std::pow(10.0, (lufs + 0.691) / 10.0);
}

double lufs_of(double energy)
{
    return 10 * std::log10(energy) - 0.691;
}

// The energies above the absolute gate (-70 LUFS), then above the relative one (gate LU below
// their mean).
std::vector<double> gated(const std::vector<const std::vector<double> *> &lists, double gate)
{
    const double absolute = energy_of(-70.0);
    double sum = 0;
    size_t n = 0;
    for (const auto *list : lists)
        for (double e : *list)
            if (e > absolute) {
                sum += e;
                n++;
            }
    std::vector<double> kept;
    if (n == 0)
        return kept;
    const double relative = sum / static_cast<double>(n) * std::pow(10.0, gate / 10.0);
    for (const auto *list : lists)
        for (double e : *list)
            if (e > absolute && e >= relative)
                kept.push_back(e);
    return kept;
}

} // namespace

Loudness loudness_of(const std::vector<const LoudnessBlocks *> &programme)
{
    Loudness out;
    std::vector<const std::vector<double> *> momentary, short_term;
    for (const LoudnessBlocks *b : programme) {
        momentary.push_back(&b->momentary);
        short_term.push_back(&b->short_term);
        out.true_peak = std::max(out.true_peak, b->true_peak);
        out.sample_peak = std::max(out.sample_peak, b->sample_peak);
    }
    const std::vector<double> blocks = gated(momentary, -10.0);
    if (blocks.empty())
        return out; // silence
    double sum = 0;
    for (double e : blocks)
        sum += e;
    out.integrated_lufs = lufs_of(sum / static_cast<double>(blocks.size()));
    // EBU Tech 3342: from the 10th to the 95th percentile of the short-term loudness.
    std::vector<double> st = gated(short_term, -20.0);
    if (st.empty()) {
        out.range_lu = 0.0; // shorter than one short-term block
        return out;
    }
    std::sort(st.begin(), st.end());
    auto at = [&](double fraction) { return st[static_cast<size_t>(static_cast<double>(st.size() - 1) * fraction + 0.5)]; };
    out.range_lu = lufs_of(at(0.95)) - lufs_of(at(0.10));
    return out;
}

struct LoudnessMeter::State {
    PcmLayout layout;
    Ebur weighting;
    size_t step;        // frames in 100 ms
    size_t in_step = 0; // frames of the current 100 ms handed over
    size_t steps = 0;   // whole 100 ms handed over
    std::vector<short> weighted_samples, peak_samples;
    std::vector<float> peak_floats;
    TruePeak peaks;
    LoudnessBlocks blocks;
    TwinPipes pipes; // the weighting, the peaks; last: their threads stop before what they feed goes

    explicit State(const PcmLayout &l)
        : layout(l), weighting(ebur128_init(static_cast<unsigned>(l.channels), static_cast<unsigned long>(l.sample_rate), EBUR128_MODE_S)),
          step(static_cast<size_t>(l.sample_rate + 5) / 10), peaks(l.channels, l.sample_rate),
          pipes([this](uint8_t *d, size_t n) { return weigh(d, n); }, [this](uint8_t *d, size_t n) { return peak(d, n); })
    {
        if (!weighting)
            throw std::bad_alloc();
        const std::vector<int> map = channel_map(l.channels, stream_channel_mask(l));
        for (unsigned c = 0; c < map.size(); c++)
            ebur128_set_channel(weighting.get(), c, map[c]);
    }

    // In steps of 100 ms: after each, the last 400 ms is a gating block once there are 400 ms,
    // and every 10th from 3 s on the last 3 s is a short-term block.
    bool weigh(const uint8_t *data, size_t n)
    {
        to_shorts(data, n, layout.bits_per_sample, weighted_samples);
        const auto channels = static_cast<size_t>(layout.channels);
        const short *s = weighted_samples.data();
        for (size_t frames = weighted_samples.size() / channels; frames > 0;) {
            const size_t take = std::min(frames, step - in_step);
            if (ebur128_add_frames_short(weighting.get(), s, take) != EBUR128_SUCCESS)
                return false;
            s += take * channels;
            frames -= take;
            if ((in_step += take) < step)
                continue;
            in_step = 0;
            steps++;
            double lufs;
            if (steps >= 4 && ebur128_loudness_momentary(weighting.get(), &lufs) == EBUR128_SUCCESS)
                blocks.momentary.push_back(energy_of(lufs));
            if (steps >= 30 && steps % 10 == 0 && ebur128_loudness_shortterm(weighting.get(), &lufs) == EBUR128_SUCCESS)
                blocks.short_term.push_back(energy_of(lufs));
        }
        return true;
    }

    bool peak(const uint8_t *data, size_t n)
    {
        to_shorts(data, n, layout.bits_per_sample, peak_samples);
        peak_floats.resize(peak_samples.size());
        for (size_t i = 0; i < peak_samples.size(); i++)
            peak_floats[i] = static_cast<float>(peak_samples[i]) * (1.0f / 32768);
        peaks.add(peak_floats.data(), peak_floats.size() / static_cast<size_t>(layout.channels));
        return true;
    }
};

LoudnessMeter::LoudnessMeter(const PcmLayout &layout) : state(std::make_unique<State>(layout)) {}

LoudnessMeter::~LoudnessMeter() = default;

uint8_t *LoudnessMeter::claim(size_t bytes)
{
    return state->pipes.claim(bytes);
}

void LoudnessMeter::advance(size_t bytes)
{
    state->pipes.advance(bytes);
}

std::shared_ptr<const LoudnessBlocks> LoudnessMeter::result()
{
    if (!state->pipes.drain())
        return nullptr;
    state->blocks.true_peak = state->peaks.true_peak();
    state->blocks.sample_peak = state->peaks.sample_peak();
    return std::make_shared<const LoudnessBlocks>(std::move(state->blocks));
}
