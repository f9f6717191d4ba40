#include "true_peak.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr int DESIGN_TAPS = 49;
constexpr size_t BLOCK = 1024; // frames filtered at once

} // namespace

TruePeak::TruePeak(int channel_count, int sample_rate) : channels(static_cast<size_t>(channel_count))
{
    const int factor = sample_rate < 96000 ? 4 : sample_rate < 192000 ? 2 : 1;
    if (factor > 1) {
        // Tap j of the design goes to phase j mod factor, delayed by j / factor samples: each
        // phase is one of the factor points between two samples, with a gain of one.
        taps = static_cast<size_t>((DESIGN_TAPS + factor - 1) / factor);
        phases.assign(static_cast<size_t>(factor), std::vector<float>(taps, 0.0f));
        for (int j = 0; j < DESIGN_TAPS; j++) {
            const double m = j - (DESIGN_TAPS - 1) / 2.0;
            const double x = std::numbers::pi * m / factor;
            const double sinc = std::abs(m) < 1e-6 ? 1.0 : std::sin(x) / x;
            const double hann = 0.5 * (1 - std::cos(2 * std::numbers::pi * j / (DESIGN_TAPS - 1)));
            phases[static_cast<size_t>(j % factor)][static_cast<size_t>(j / factor)] = static_cast<float>(sinc * hann);
        }
    }
    lines.assign(channels, std::vector<float>(taps - 1 + BLOCK, 0.0f));
    out.resize(BLOCK);
}

void TruePeak::add(const float *in, size_t frames)
{
    while (frames > 0) {
        const size_t n = std::min(frames, BLOCK);
        for (size_t c = 0; c < channels; c++) {
            float *line = lines[c].data() + taps - 1;
            for (size_t i = 0; i < n; i++)
                line[i] = in[i * channels + c];
            filter(c, n);
        }
        in += n * channels;
        frames -= n;
    }
}

void TruePeak::filter(size_t c, size_t n)
{
    float *line = lines[c].data();
    float *const block = line + taps - 1;
    float top = sample_peak_;
    for (size_t i = 0; i < n; i++)
        top = std::max(top, std::abs(block[i]));
    sample_peak_ = top;
    float *const acc = out.data();
    for (const std::vector<float> &phase : phases) {
        std::fill(acc, acc + n, 0.0f);
        for (size_t t = 0; t < taps; t++) {
            const float k = phase[t];
            const float *x = block - t;
            for (size_t i = 0; i < n; i++)
                acc[i] += k * x[i];
        }
        for (size_t i = 0; i < n; i++)
            top = std::max(top, std::abs(acc[i]));
    }
    peak = std::max(peak, top);
    // The samples the next block's first outputs reach back to.
    std::copy(block + n - (taps - 1), block + n, line);
}
