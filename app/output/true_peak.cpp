#include "true_peak.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
        // The first phase falls on the samples themselves: its one tap is 1, the rest the sinc's
        // zeros. The sample peak is its peak.
        phases.erase(phases.begin());
    }
    lines.assign(channels, std::vector<float>(taps - 1 + BLOCK, 0.0f));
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

#if defined(__SSE2__)
// Four outputs at a time: a phase's taps over four neighbouring samples, in one register.
void TruePeak::filter(size_t c, size_t n)
{
    float *line = lines[c].data();
    float *const block = line + taps - 1;
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128 samples = _mm_setzero_ps(), peaks = _mm_setzero_ps();
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        samples = _mm_max_ps(samples, _mm_andnot_ps(sign, _mm_loadu_ps(block + i)));
    for (const std::vector<float> &phase : phases) {
        for (i = 0; i + 8 <= n; i += 8) {
            __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
            for (size_t t = 0; t < taps; t++) {
                const __m128 k = _mm_set1_ps(phase[t]);
                a = _mm_add_ps(a, _mm_mul_ps(k, _mm_loadu_ps(block + i - t)));
                b = _mm_add_ps(b, _mm_mul_ps(k, _mm_loadu_ps(block + i + 4 - t)));
            }
            peaks = _mm_max_ps(peaks, _mm_max_ps(_mm_andnot_ps(sign, a), _mm_andnot_ps(sign, b)));
        }
        for (; i < n; i++) // the block's last few
            peak = std::max(peak, std::abs(output(phase, block + i)));
    }
    float lanes[4], top[4];
    _mm_storeu_ps(lanes, samples);
    _mm_storeu_ps(top, peaks);
    for (size_t k = n - n % 4; k < n; k++)
        lanes[0] = std::max(lanes[0], std::abs(block[k]));
    for (size_t j = 0; j < 4; j++) {
        sample_peak_ = std::max(sample_peak_, lanes[j]);
        peak = std::max(peak, std::max(top[j], lanes[j]));
    }
    // The samples the next block's first outputs reach back to.
    std::copy(block + n - (taps - 1), block + n, line);
}
#else
void TruePeak::filter(size_t c, size_t n)
{
    float *line = lines[c].data();
    float *const block = line + taps - 1;
    for (size_t i = 0; i < n; i++) {
        sample_peak_ = std::max(sample_peak_, std::abs(block[i]));
        for (const std::vector<float> &phase : phases)
            peak = std::max(peak, std::abs(output(phase, block + i)));
    }
    peak = std::max(peak, sample_peak_);
    std::copy(block + n - (taps - 1), block + n, line);
}
#endif

float TruePeak::output(const std::vector<float> &phase, const float *at) const
{
    float acc = 0;
    for (size_t t = 0; t < taps; t++)
        acc += phase[t] * at[-static_cast<ptrdiff_t>(t)];
    return acc;
}
