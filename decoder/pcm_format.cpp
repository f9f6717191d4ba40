/*
 * Turns one array per channel into a single run of packet bytes, taking sample i of each channel
 * before sample i + 1. A depth of 16 writes two bytes per value; any other depth takes the
 * one-byte path.
 */
#include "pcm_format.h"

namespace {

inline void store16(uint8_t *out, FLAC__int32 s)
{
    auto v = static_cast<uint16_t>(s);
    // Shifts fix the byte order whatever the machine's own: -2 is stored as FE FF.
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
}

inline uint8_t unsigned8(FLAC__int32 s)
{
    // -128 becomes 0, 0 becomes 128 and 127 becomes 255.
    return static_cast<uint8_t>(static_cast<uint32_t>(s) + 128u);
}

} // namespace

void interleave_pcm(uint8_t *out, const FLAC__int32 *const in[], uint32_t blocksize, uint32_t channels,
                    uint32_t bits_per_sample)
{
    if (bits_per_sample == 16) {
        if (channels == 2) {
            const FLAC__int32 *l = in[0], *r = in[1];
            for (uint32_t i = 0; i < blocksize; i++, out += 4) {
                store16(out, l[i]);
                store16(out + 2, r[i]);
            }
            return;
        }
        for (uint32_t i = 0; i < blocksize; i++)
            for (uint32_t c = 0; c < channels; c++, out += 2)
                store16(out, in[c][i]);
        return;
    }
    for (uint32_t i = 0; i < blocksize; i++)
        for (uint32_t c = 0; c < channels; c++)
            *out++ = unsigned8(in[c][i]);
}
