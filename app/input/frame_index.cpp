// The frame headers of a FLAC file, found by their sync code and checked by their CRC-8 and by
// the stream's layout: where decoding can start again after damage. libFLAC says only that a
// frame failed, not where the next sound one begins; each header carries its first sample.
#include <fcntl.h>
#include <unistd.h>

#include <FLAC/metadata.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "common/fd.h"
#include "input/input.h"

namespace {

constexpr size_t CHUNK = 1 << 20;
constexpr size_t HEADER_MOST = 16; // sync to CRC-8, its longest

uint8_t crc8(const uint8_t *p, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

struct Stream {
    unsigned rate, channels, bits, max_block;
    uint64_t total; // 0: not stated
};

// The header at p (n bytes readable): its first sample and block size, when it is one of the
// stream's.
bool header_at(const uint8_t *p, size_t n, const Stream &s, int64_t &first, uint32_t &block)
{
    if (n < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8)
        return false;
    const bool variable = p[1] & 1;
    const unsigned size_code = p[2] >> 4, rate_code = p[2] & 15, channel_code = p[3] >> 4, bits_code = (p[3] >> 1) & 7;
    if (size_code == 0 || rate_code == 15 || channel_code > 10 || bits_code == 3 || (p[3] & 1))
        return false;
    const unsigned channels = channel_code < 8 ? channel_code + 1 : 2;
    static const unsigned BITS[] = {0, 8, 12, 0, 16, 20, 24, 32};
    if (channels != s.channels || (bits_code != 0 && BITS[bits_code] != s.bits))
        return false;
    // The frame or sample number, UTF-8 coded: up to 7 bytes.
    size_t at = 4;
    uint64_t number = p[at];
    int more = 0;
    if (number < 0x80)
        more = 0;
    else if ((number & 0xE0) == 0xC0)
        more = 1, number &= 0x1F;
    else if ((number & 0xF0) == 0xE0)
        more = 2, number &= 0x0F;
    else if ((number & 0xF8) == 0xF0)
        more = 3, number &= 0x07;
    else if ((number & 0xFC) == 0xF8)
        more = 4, number &= 0x03;
    else if ((number & 0xFE) == 0xFC)
        more = 5, number &= 0x01;
    else if (number == 0xFE && variable)
        more = 6, number = 0;
    else
        return false;
    at++;
    for (int i = 0; i < more; i++, at++) {
        if (at >= n || (p[at] & 0xC0) != 0x80)
            return false;
        number = number << 6 | (p[at] & 0x3F);
    }
    if (size_code == 1)
        block = 192;
    else if (size_code <= 5)
        block = 576u << (size_code - 2);
    else if (size_code == 6)
        block = (at < n ? p[at++] : 0) + 1u;
    else if (size_code == 7)
        block = at + 1 < n ? (p[at] << 8 | p[at + 1]) + 1u : 0, at += 2;
    else
        block = 256u << (size_code - 8);
    static const unsigned RATES[] = {0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    unsigned rate = rate_code < 12 ? RATES[rate_code] : 0;
    if (rate_code == 12)
        rate = (at < n ? p[at] : 0) * 1000u, at += 1;
    else if (rate_code == 13)
        rate = at + 1 < n ? (p[at] << 8 | p[at + 1]) : 0, at += 2;
    else if (rate_code == 14)
        rate = at + 1 < n ? (p[at] << 8 | p[at + 1]) * 10u : 0, at += 2;
    if (at >= n || (rate_code != 0 && rate != s.rate) || block == 0 || block > s.max_block || crc8(p, at) != p[at])
        return false;
    const uint64_t sample = variable ? number : number * s.max_block;
    if (s.total && sample + block > s.total + s.max_block) // never past the end its stream states
        return false;
    first = static_cast<int64_t>(sample);
    return true;
}

// Where the frames begin: after "fLaC" (and any ID3v2 tag before it) and the metadata blocks.
int64_t audio_offset(int fd)
{
    uint8_t h[10];
    int64_t at = 0;
    if (pread(fd, h, 10, 0) == 10 && std::memcmp(h, "ID3", 3) == 0)
        at = 10 + ((h[6] & 0x7F) << 21 | (h[7] & 0x7F) << 14 | (h[8] & 0x7F) << 7 | (h[9] & 0x7F)) + (h[5] & 0x10 ? 10 : 0);
    if (pread(fd, h, 4, at) != 4 || std::memcmp(h, "fLaC", 4) != 0)
        return -1;
    at += 4;
    for (bool last = false; !last;) {
        if (pread(fd, h, 4, at) != 4)
            return -1;
        last = h[0] & 0x80;
        at += 4 + (h[1] << 16 | h[2] << 8 | h[3]);
    }
    return at;
}

} // namespace

std::vector<FrameStart> frame_starts(const std::string &path)
{
    std::vector<FrameStart> found;
    FLAC__StreamMetadata info;
    if (!FLAC__metadata_get_streaminfo(path.c_str(), &info))
        return found;
    const FLAC__StreamMetadata_StreamInfo &si = info.data.stream_info;
    const Stream s{si.sample_rate, si.channels, si.bits_per_sample, si.max_blocksize, si.total_samples};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return found;
    const int64_t start = audio_offset(fd);
    const std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[CHUNK + HEADER_MOST]);
    for (int64_t at = start; buf && start >= 0;) {
        const ssize_t n = pread(fd, buf.get(), CHUNK + HEADER_MOST, at);
        if (n <= 0)
            break;
        const size_t scan = std::min(static_cast<size_t>(n), CHUNK);
        for (size_t i = 0; i < scan; i++) {
            if (buf[i] != 0xFF)
                continue;
            int64_t first;
            uint32_t block;
            if (header_at(buf.get() + i, static_cast<size_t>(n) - i, s, first, block))
                found.push_back({at + static_cast<int64_t>(i), first, block});
        }
        if (static_cast<size_t>(n) <= CHUNK)
            break;
        at += static_cast<int64_t>(CHUNK);
    }
    ::close(fd);
    return found;
}
