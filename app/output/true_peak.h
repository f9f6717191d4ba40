// The true peak of BS.1770 (Annex 2): the largest magnitude of the signal oversampled 4 times
// (twice from 96 kHz, not at all from 192 kHz) through a 49-tap Hann-windowed sinc, the design
// libebur128 uses; computed four outputs at a time in vector registers, as libebur128's own
// true-peak mode, sample by sample, costs five times the decode.
#pragma once

#include <cstddef>
#include <vector>

class TruePeak {
public:
    TruePeak(int channels, int sample_rate);
    // frames of interleaved samples, full scale at 1.0.
    void add(const float *interleaved, size_t frames);
    // The largest magnitude yet of any channel, never below the sample peak.
    double true_peak() const { return peak; }
    double sample_peak() const { return sample_peak_; }

private:
    void filter(size_t channel, size_t frames);
    // One output of a phase, of the samples up to at.
    float output(const std::vector<float> &phase, const float *at) const;

    size_t channels;
    size_t taps = 1;                        // of each phase
    std::vector<std::vector<float>> phases; // coefficients by delay, one row a phase
    // Per channel: the last taps - 1 samples, then the block being filtered.
    std::vector<std::vector<float>> lines;
    float peak = 0, sample_peak_ = 0;
};
