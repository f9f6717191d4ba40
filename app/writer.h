// Output containers for decoded PCM: WAV, AIFF (through libsndfile) and raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

enum class Container { wav, aiff, raw };

// From a --format value or an output name's extension; nullopt when unknown.
std::optional<Container> container_from_name(const std::string &name);
std::optional<Container> container_from_path(const std::string &path);
const char *container_extension(Container c);

struct PcmLayout {
    int sample_rate;
    int channels;
    int bits_per_sample; // 8: unsigned bytes; 16: signed little-endian
};

// Writes to a temporary file beside the output and renames it into place on commit, so a failed
// conversion leaves nothing; "-" is standard output (the descriptor given). The container is
// written on a thread of its own, fed by a small queue of chunks, while the caller decodes.
class PcmWriter {
public:
    static std::unique_ptr<PcmWriter> create(const std::string &path, Container container, const PcmLayout &layout,
                                             int stdout_fd, std::string &reason);
    ~PcmWriter();
    PcmWriter(const PcmWriter &) = delete;
    PcmWriter &operator=(const PcmWriter &) = delete;

    // Room for bytes more of interleaved PCM in the packets' layout; null once writing failed.
    uint8_t *claim(size_t bytes);
    // The caller stored bytes (at most what it claimed) at the claimed place.
    void advance(size_t bytes);
    // Writes what is left, closes and puts the output in place.
    bool commit(std::string &reason);

    struct Sink;

private:
    PcmWriter() = default;
    std::unique_ptr<Sink> sink;
};
