// The container table: each row owns a container's whole life, from the header written first to
// the one rewritten with the real sizes, its pad byte, what it does when the length is not known,
// its size limit and whether it carries tags. Adding a container is one row and its functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output/output.h"

// What a header describes. data_bytes is the PCM that follows; without it the header says
// "to the end" (0xFFFFFFFF sizes), which a stream whose length is unknown needs.
struct HeaderInfo {
    PcmLayout layout;
    Tags tags;
    std::optional<uint64_t> data_bytes;
    // On a seekable output of unknown length: room kept for the sizes the final header needs
    // (for WAV a JUNK chunk that becomes RF64's ds64).
    bool reserve = false;
};

struct ContainerType {
    const char *name;      // --format value
    const char *extension; // of outputs named for an input
    std::vector<const char *> aliases; // further --format values and extensions
    const char *description;           // what it carries, for the format list
    bool carries_tags;
    bool pads_odd_data;    // an odd-sized data chunk is followed by a zero byte
    bool reserves_room;    // keeps room in a seekable output whose length is not known
    // Packets' layout to the container's, in place.
    void (*transform)(uint8_t *data, size_t bytes, int bits);
    // The bytes before the samples; empty for raw. Called again with the real size at the end.
    std::vector<uint8_t> (*header)(const HeaderInfo &info);
    // Why data_bytes of PCM cannot go into it, or empty when they can.
    std::string (*refusal)(const HeaderInfo &info, uint64_t data_bytes);
};
