// What mediaconv relies on in the FLAC plugin beyond the framework's records, each with the
// reason it holds. The input stage alone applies them.
#pragma once

#include <cmath>
#include <cstdint>

// Stream timestamps count 1/100000 s: the AVStream time base the plugin seeks in.
constexpr int64_t STREAM_TIME_BASE = 100000;

// The plugin keeps byte positions in 32 bits, so a stream of 2 GiB or more is refused as the
// framework refuses such a file.
constexpr int64_t LARGEST_INPUT_BYTES = INT32_MAX;

// A packet that cannot get its payload is HOST_ERROR_IO (-5): memory ran short. The plugin's
// other read failures are -1 (damage, and whatever else libFLAC stops on) and -12.
constexpr int PACKET_PAYLOAD_FAILED = -5;

// One packet is one FLAC block, and a block holds at most 65535 samples of each channel.
constexpr int64_t LARGEST_BLOCK_SAMPLES = 65535;

// The duration the plugin reports is truncated to whole microseconds: the stated total is its
// ceiling in samples.
inline int64_t total_from_duration(int64_t duration_us, int sample_rate)
{
    const __int128 scaled = static_cast<__int128>(duration_us) * sample_rate;
    return static_cast<int64_t>((scaled + 1000000 - 1) / 1000000);
}

// The sample a seek to timestamp lands on, by the plugin's own steps in the same double
// precision and order, so that host and plugin agree at exact halves too: the timestamp as a
// share of the duration in microseconds, scaled by ten (the time base is 10 us), times the
// total. After the seek, the next packet is the block from that sample on: a partial block.
inline int64_t seek_landing(int64_t timestamp, int64_t total_samples, int sample_rate)
{
    const double total = static_cast<double>(total_samples);
    const double duration = total / static_cast<double>(sample_rate);
    const double share = static_cast<double>(timestamp) / (duration * 1000000.0) * 10.0;
    return static_cast<int64_t>(std::floor(share * total + 0.5));
}
