// PCM in the packets' layout (unsigned 8-bit or signed 16-bit little-endian) as the signed 16-bit
// samples that libebur128, LAME and libopusenc read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

inline void to_shorts(const uint8_t *pcm, size_t bytes, int bits, std::vector<short> &out)
{
    if (bits == 8) {
        out.resize(bytes);
        for (size_t i = 0; i < bytes; i++)
            out[i] = static_cast<short>((pcm[i] - 128) * 256);
    } else {
        out.resize(bytes / 2);
        std::memcpy(out.data(), pcm, out.size() * 2);
    }
}
