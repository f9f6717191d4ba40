/*
 * Takes the MD5 of PCM on the caller's own thread, over as many updates as it likes. digest
 * finalises the context, so it comes once, after the last update.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <new>

#include "verify.h"

struct SampleMd5::Context {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
};

SampleMd5::SampleMd5(int bits_per_sample) : ctx(std::make_unique<Context>()), bits(bits_per_sample)
{
    // On a throw ctx is already built, so its destructor frees md.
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
    // The input is const, so the flipped bytes go through a stack copy: 10000 bytes are hashed as
    // 4096, 4096 and 1808.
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
