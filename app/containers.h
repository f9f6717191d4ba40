// Output containers for decoded PCM: WAV (RIFF or RF64), AIFF and raw, and their headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class Container { wav, aiff, raw };

struct PcmLayout {
    int sample_rate;
    int channels;
    int bits_per_sample; // 8: unsigned bytes; 16: signed little-endian (the packets' layout)

    int frame_bytes() const { return channels * (bits_per_sample / 8); }
};

// The file's tag fields as UTF-8; empty strings and zero numbers are left out of a header.
struct OutputTags {
    std::string title, artist, album, comment, genre;
    int year = 0;
    int track = 0;
};

// What a header describes. data_bytes is the PCM that follows; without it the header says
// "to the end" (0xFFFFFFFF sizes), which a stream whose length is unknown needs.
struct HeaderInfo {
    PcmLayout layout;
    OutputTags tags;
    std::optional<uint64_t> data_bytes;
    // WAV on a seekable output of unknown length: keep room for the RF64 sizes (a JUNK chunk
    // that becomes ds64), so the header can be rewritten in place once the length is known.
    bool reserve_rf64 = false;
};

struct ContainerType {
    Container id;
    const char *name;      // --format value
    const char *extension; // of batch outputs
    std::vector<const char *> aliases; // further --format values and extensions
    // Packets' layout to the container's, in place.
    void (*transform)(uint8_t *data, size_t bytes, int bits);
    // The bytes before the samples; empty for raw.
    std::vector<uint8_t> (*header)(const HeaderInfo &info);
    // The most PCM a header can describe; nullopt: no limit.
    std::optional<uint64_t> (*max_data_bytes)(const HeaderInfo &info);
};

const std::vector<ContainerType> &container_types();
const ContainerType &container_type(Container c);

// From a --format value or an output name's extension; nullopt when unknown.
std::optional<Container> container_from_name(const std::string &name);
std::optional<Container> container_from_path(const std::string &path);
// Every --format value, for the command line.
std::vector<std::string> container_names();

// Why data_bytes of PCM cannot go into c, or empty when it can.
std::string container_refusal(Container c, const HeaderInfo &info, uint64_t data_bytes);
