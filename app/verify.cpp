#include "app/verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "host/avformat.h"

std::optional<Md5> stated_md5(const std::string &path)
{
    // The host's one look inside a FLAC file. After any ID3v2 tag come "fLaC" and STREAMINFO,
    // always the first metadata block: a 4-byte block header (type 0, length 34), then 18 bytes
    // of sizes, rate, channels, depth and total before the 16 bytes of the signature.
    constexpr size_t STREAMINFO_BODY = 8, MD5_IN_BODY = 18;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    unsigned char id3[10];
    off_t at = 0;
    if (pread(fd, id3, sizeof id3, 0) == static_cast<ssize_t>(sizeof id3))
        at = host_id3v2_size(id3, sizeof id3);
    unsigned char head[STREAMINFO_BODY + MD5_IN_BODY + 16];
    bool read = pread(fd, head, sizeof head, at) == static_cast<ssize_t>(sizeof head);
    ::close(fd);
    if (!read || std::memcmp(head, "fLaC", 4) != 0 || (head[4] & 0x7F) != 0)
        return std::nullopt;
    Md5 md5;
    std::memcpy(md5.data(), head + STREAMINFO_BODY + MD5_IN_BODY, md5.size());
    if (std::all_of(md5.begin(), md5.end(), [](uint8_t b) { return b == 0; }))
        return std::nullopt;
    return md5;
}

struct SampleMd5::Context {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
};

SampleMd5::SampleMd5(int bits_per_sample) : ctx(std::make_unique<Context>()), bits(bits_per_sample)
{
    if (!ctx->md || EVP_DigestInit_ex(ctx->md, EVP_md5(), nullptr) != 1)
        throw std::bad_alloc();
}

SampleMd5::~SampleMd5() = default;

void SampleMd5::update(const uint8_t *pcm, size_t bytes)
{
    if (bits != 8) {
        EVP_DigestUpdate(ctx->md, pcm, bytes);
        return;
    }
    // 8-bit packets are unsigned; the signature covers the signed values.
    uint8_t signed_bytes[4096];
    for (size_t done = 0; done < bytes;) {
        size_t n = std::min(sizeof signed_bytes, bytes - done);
        for (size_t i = 0; i < n; i++)
            signed_bytes[i] = pcm[done + i] ^ 0x80;
        EVP_DigestUpdate(ctx->md, signed_bytes, n);
        done += n;
    }
}

Md5 SampleMd5::digest()
{
    Md5 out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx->md, out.data(), &n);
    return out;
}
