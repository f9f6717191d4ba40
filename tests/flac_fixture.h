// Builds FLAC files for tests with libFLAC's encoder, from a generated signal.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct FixtureOptions {
    unsigned channels = 2;
    unsigned bits = 16;
    unsigned sample_rate = 44100;
    unsigned block_size = 4096;
    uint64_t samples = 44100;   // per channel
    bool total_known = true;    // false: STREAMINFO states 0 total samples
    unsigned compression = 5;
    // Value of channel c at sample i; the default is a mix of tones and noise using the full range.
    std::function<int32_t(unsigned c, uint64_t i)> signal;
    // Vorbis comments "NAME=value", raw bytes; each inner list becomes one VORBIS_COMMENT block.
    std::vector<std::vector<std::string>> comment_blocks;
};

// A stream's layout, for tables of cases.
struct Layout {
    const char *name;
    unsigned channels, bits, rate, block;
    uint64_t samples;
};
// Test names show the layout's name.
inline void PrintTo(const Layout &l, std::ostream *os)
{
    *os << l.name;
}
// Options for a layout, the rest as by default.
FixtureOptions layout_options(const Layout &l);

struct Fixture {
    std::vector<uint8_t> bytes;
    std::vector<size_t> frame_offsets; // where each audio frame starts
    size_t audio_offset = 0;           // the first frame
    std::vector<std::vector<int32_t>> samples; // what was encoded, per channel
};

Fixture build_flac(const FixtureOptions &options);
// The default signal at 44.1 kHz in blocks of 4096, in the given layout.
Fixture build_flac(unsigned channels, unsigned bits, uint64_t samples,
                   std::vector<std::vector<std::string>> comment_blocks = {});

// Encodes straight into a file, for inputs too long to hold: fill stores n interleaved samples
// from sample first on (compression, block size and layout as in options; the rest unused).
using FillSamples = std::function<void(uint64_t first, uint32_t n, int32_t *interleaved)>;
void encode_flac_file(const std::string &path, const FixtureOptions &options, const FillSamples &fill);

// seconds of 16-bit stereo noise at 44.1 kHz, encoded with the fastest setting straight into a
// file: inputs long enough to interrupt, or to run short of memory on.
void encode_noise_file(const std::string &path, uint64_t seconds, uint32_t seed);

// A VORBIS_COMMENT metadata block (header included) holding the given comments.
std::vector<uint8_t> vorbis_comment_block(const std::vector<std::string> &comments, bool last);
// A metadata block of any type with the given body; length is the 24-bit header field.
std::vector<uint8_t> metadata_block(unsigned type, const std::vector<uint8_t> &body, bool last = false);
// Inserts a raw metadata block right after STREAMINFO, keeping the last-block flags right.
void insert_metadata_block(Fixture &f, std::vector<uint8_t> block);
// Sets STREAMINFO's total samples (36 bits) or sample rate (20 bits).
void set_streaminfo_total(std::vector<uint8_t> &bytes, uint64_t total);
void set_streaminfo_rate(std::vector<uint8_t> &bytes, uint32_t rate);

// A file holding bytes, removed when it goes out of scope.
struct TempFile {
    explicit TempFile(const std::vector<uint8_t> &bytes, const std::string &suffix = ".flac");
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    std::string path;
};

// The interleaved PCM the plugin should give for samples (8-bit unsigned, 16-bit little-endian).
std::vector<uint8_t> expected_pcm(const Fixture &f, unsigned bits, uint64_t from = 0, uint64_t count = UINT64_MAX);
