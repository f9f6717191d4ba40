// The packet payload: one decoded frame, interleaved sample by sample.
#pragma once

#include <cstdint>

#include <FLAC/format.h>

// Bytes per value for a bit depth the packets carry, 0 for any other.
constexpr uint32_t pcm_sample_width(uint32_t bits_per_sample)
{
    return bits_per_sample == 8 ? 1 : bits_per_sample == 16 ? 2 : 0;
}

// 8-bit: unsigned, s + 128. 16-bit: signed little-endian. out holds blocksize x channels values.
void interleave_pcm(uint8_t *out, const FLAC__int32 *const in[], uint32_t blocksize, uint32_t channels,
                    uint32_t bits_per_sample);
