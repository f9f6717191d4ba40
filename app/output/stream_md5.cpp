/*
 * Takes the MD5 of PCM on a pipe's thread while the caller produces more. The caller fills the
 * room from claim and passes it on with advance; the pipe hands the chunks to the hash. digest
 * drains the pipe before it reads the hash.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <new>

#include "chunk_pipe.h"
#include "output/output.h"

namespace {

class Hash {
public:
    explicit Hash(int bits) : md(EVP_MD_CTX_new()), bits(bits)
    {
        if (!md || EVP_DigestInit_ex(md, EVP_md5(), nullptr) != 1) {
            // The destructor does not run when the constructor throws, so the context is freed
            // here.
            EVP_MD_CTX_free(md);
            throw std::bad_alloc();
        }
    }
    ~Hash() { EVP_MD_CTX_free(md); }
    Hash(const Hash &) = delete;
    Hash &operator=(const Hash &) = delete;

    // 8-bit packets are unsigned; the signature covers the signed values: turned in place.
    bool update(uint8_t *pcm, size_t bytes)
    {
        // Flipping the top bit subtracts 128: silence, 128, becomes 0, and 0 becomes 0x80, or
        // -128.
        if (bits == 8)
            for (size_t i = 0; i < bytes; i++)
                pcm[i] ^= 0x80;
        return EVP_DigestUpdate(md, pcm, bytes) == 1;
    }

    Md5 digest()
    {
        Md5 out{};
        unsigned int n = 0;
        EVP_DigestFinal_ex(md, out.data(), &n);
        return out;
    }

private:
    EVP_MD_CTX *md;
    int bits;
};

} // namespace

struct StreamMd5::State {
    Hash hash;
    ChunkPipe pipe; // after the hash: its thread stops first
    explicit State(int bits) : hash(bits), pipe([this](uint8_t *data, size_t n) { return hash.update(data, n); }) {}
};

StreamMd5::StreamMd5(int bits_per_sample) : state(std::make_unique<State>(bits_per_sample)) {}

StreamMd5::~StreamMd5() = default;

uint8_t *StreamMd5::claim(size_t bytes)
{
    return state->pipe.claim(bytes);
}

void StreamMd5::advance(size_t bytes)
{
    state->pipe.advance(bytes);
}

std::optional<Md5> StreamMd5::digest()
{
    // After a failed drain the hash may lack samples, so no digest is given.
    if (!state->pipe.drain())
        return std::nullopt;
    return state->hash.digest();
}
