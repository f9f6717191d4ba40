// What a ripper's log states of a CD track, computed from its audio.
#pragma once

#include <cstdint>
#include <optional>

// Unset: not computed (AccurateRip needs CD audio: 44.1 kHz 16-bit stereo).
struct TrackChecksums {
    std::optional<uint32_t> crc32;          // EAC's Copy CRC: zlib's CRC32 of the track's PCM
    std::optional<uint32_t> crc32_no_nulls; // the same, every 16-bit value that is zero left out
    std::optional<uint32_t> accuraterip_v1, accuraterip_v2;
    uint64_t bytes = 0; // of the PCM the CRC32 is of
};
