// A CD track's checksums, as rippers log them. The CRC32 of the PCM and the AccurateRip sums on
// one thread, the CRC32 without null samples (which must first squeeze the zeros out) on another.
#include <zlib.h>

#include <array>
#include <vector>

#include "chunk_pipe.h"
#include "output/output.h"

namespace {

constexpr uint64_t AR_SKIP = 5 * 588; // frames: the first track's first 2939 and the last's last 2940 are left out

} // namespace

struct ChecksumSink::State {
    PcmLayout layout;
    DiscPlace place;
    bool cd, sixteen;
    uLong crc = crc32(0, nullptr, 0), crc_no_nulls = crc32(0, nullptr, 0);
    uint64_t bytes = 0;
    uint64_t m = 0; // frames so far
    uint32_t v1 = 0, v2 = 0;
    // The last AR_SKIP frames' words, for the last track, whose end is known only at its end.
    std::vector<uint32_t> tail;
    std::vector<uint8_t> squeezed;
    TwinPipes pipes; // the sums, the CRC without nulls; last: their threads stop before what they use goes

    State(const PcmLayout &l, DiscPlace p)
        : layout(l), place(p), cd(l.sample_rate == 44100 && l.channels == 2 && l.bits_per_sample == 16),
          sixteen(l.bits_per_sample == 16), tail(p.last ? AR_SKIP : 0),
          pipes([this](uint8_t *d, size_t n) { return add_sums(d, n); }, [this](uint8_t *d, size_t n) { return add_no_nulls(d, n); })
    {
    }

    bool add_sums(const uint8_t *d, size_t n)
    {
        crc = crc32_z(crc, d, n);
        bytes += n;
        if (!cd)
            return true;
        for (size_t i = 0; i + 4 <= n; i += 4) {
            const uint32_t word = static_cast<uint32_t>(d[i] | d[i + 1] << 8 | d[i + 2] << 16) | static_cast<uint32_t>(d[i + 3]) << 24;
            ++m;
            if (place.last)
                tail[m % AR_SKIP] = word;
            if (place.first && m < AR_SKIP)
                continue;
            const uint64_t product = static_cast<uint64_t>(word) * m;
            v1 += static_cast<uint32_t>(product);
            v2 += static_cast<uint32_t>(product) + static_cast<uint32_t>(product >> 32);
        }
        return true;
    }

    bool add_no_nulls(const uint8_t *d, size_t n)
    {
        if (!sixteen)
            return true;
        squeezed.resize(n);
        size_t kept = 0;
        for (size_t i = 0; i + 2 <= n; i += 2)
            if (d[i] | d[i + 1]) {
                squeezed[kept] = d[i];
                squeezed[kept + 1] = d[i + 1];
                kept += 2;
            }
        crc_no_nulls = crc32_z(crc_no_nulls, squeezed.data(), kept);
        return true;
    }

    // The last track's last frames come out again.
    void leave_out_the_end()
    {
        const uint64_t first_counted = place.first ? AR_SKIP : 1;
        for (uint64_t k = m > AR_SKIP ? m - AR_SKIP + 1 : 1; k <= m; k++) {
            if (k < first_counted)
                continue;
            const uint64_t product = static_cast<uint64_t>(tail[k % AR_SKIP]) * k;
            v1 -= static_cast<uint32_t>(product);
            v2 -= static_cast<uint32_t>(product) + static_cast<uint32_t>(product >> 32);
        }
    }
};

ChecksumSink::ChecksumSink(const PcmLayout &layout, DiscPlace place) : state(std::make_unique<State>(layout, place)) {}

ChecksumSink::~ChecksumSink() = default;

uint8_t *ChecksumSink::claim(size_t bytes)
{
    return state->pipes.claim(bytes);
}

void ChecksumSink::advance(size_t bytes)
{
    state->pipes.advance(bytes);
}

std::optional<TrackChecksums> ChecksumSink::result()
{
    if (!state->pipes.drain())
        return std::nullopt;
    TrackChecksums c;
    c.crc32 = static_cast<uint32_t>(state->crc);
    c.bytes = state->bytes;
    if (state->sixteen)
        c.crc32_no_nulls = static_cast<uint32_t>(state->crc_no_nulls);
    if (state->cd) {
        if (state->place.last)
            state->leave_out_the_end();
        c.accuraterip_v1 = state->v1;
        c.accuraterip_v2 = state->v2;
    }
    return c;
}

uint32_t crc32_joined(uint32_t first, uint32_t second, uint64_t second_bytes)
{
    return static_cast<uint32_t>(crc32_combine64(first, second, static_cast<z_off64_t>(second_bytes)));
}
