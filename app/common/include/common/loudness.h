// What a loudness meter found of a programme (a file, a track, an album), and what ReplayGain
// makes of it.
#pragma once

#include <optional>

// EBU R128: integrated loudness and loudness range, unset for silence (no block passes the
// gate); the peaks linear, 1.0 being full scale.
struct Loudness {
    std::optional<double> integrated_lufs, range_lu;
    double true_peak = 0;   // of the signal 4 times oversampled (twice from 96 kHz, as it is from 192)
    double sample_peak = 0;
};

// --replaygain: none, each output's own gain, or also its album's.
enum class GainMode { none, track, album };

// The gains an output is tagged with: its own loudness, and its album's.
struct GainValues {
    Loudness track;
    std::optional<Loudness> album;
    bool sample_peak = false; // the peak tags hold the sample peak, not the true peak
};
