// The MD5 of decoded audio, to check against the signature the file's STREAMINFO states.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/tags.h"

// The MD5 of samples as FLAC defines it: each sample little-endian and signed, in stream order.
class SampleMd5 {
public:
    explicit SampleMd5(int bits_per_sample);
    ~SampleMd5();
    SampleMd5(const SampleMd5 &) = delete;
    SampleMd5 &operator=(const SampleMd5 &) = delete;

    // PCM in the packets' layout (8-bit unsigned, 16-bit signed little-endian).
    void update(const uint8_t *pcm, size_t bytes);
    Md5 digest();

private:
    struct Context;
    std::unique_ptr<Context> ctx;
    int bits;
};

constexpr const char *MD5_MISMATCH = "MD5 mismatch: the decoded audio differs from the file's signature";
