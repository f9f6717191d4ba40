// The container table: each row owns a format's whole life. A PCM container's row holds its
// header written first and rewritten with the real sizes, its pad byte, what it does when the
// length is not known, its size limit and whether it carries tags; an encoder's row makes the
// encoder. Every row says how samples become its bytes and when a file of it is complete.
// Adding a format is one row and its functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
    // What an encoder carries of the input (comments, pictures); null: nothing.
    const Carried *carried = nullptr;
    int compression_level = 5;
    std::optional<int> bitrate;      // kbit/s of lossy encoders: constant for MP3; unset: their default
    std::optional<int> vbr_quality;  // MP3's 0 (best) to 9
    uint32_t serial = 0;             // of an Ogg stream: the same output, the same bytes
};

class OutputFile;

// How samples become the bytes of one output: a PCM container's header and data, or an
// encoder. Called from one thread at a time.
class Encoder {
public:
    virtual ~Encoder() = default;
    // The next samples, in the packets' layout; they may be changed in place. False: it failed.
    virtual bool write(uint8_t *pcm, size_t bytes) = 0;
    // After the last samples: what completes the file. False: it failed.
    virtual bool finish() = 0;
    // The bytes that begin the file and say what it is: in an in-place rewrite, written last.
    virtual size_t head_bytes() const = 0;
    // Why it failed, and the errno of a failed write (0 for other failures).
    virtual std::string reason() const = 0;
    virtual int error() const = 0;
    // What a user should know of an output that goes through (said once); empty: nothing.
    virtual std::string note() const { return ""; }
};

struct ContainerType;
using MakeEncoder = std::unique_ptr<Encoder> (*)(const ContainerType &type, OutputFile &out, const HeaderInfo &info,
                                                 std::string &reason);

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
    // The encoder of an output of this row; null with a reason when it cannot start.
    MakeEncoder make;
    // A file at path is what writing data_bytes of PCM would give.
    bool (*complete)(const ContainerType &type, const std::string &path, const HeaderInfo &info, uint64_t data_bytes);
    bool encoder = false; // its outputs are encoded, not PCM
    // The command line's options that apply to it, space-separated ("bitrate vbr-quality").
    const char *options = "";
};

// An encoder E (constructed from out and info, with bool start(reason)) once it has started; null
// with the reason when it could not.
template <class E>
std::unique_ptr<Encoder> started_encoder(OutputFile &out, const HeaderInfo &info, std::string &reason)
{
    auto e = std::make_unique<E>(out, info);
    if (!e->start(reason))
        return nullptr;
    return e;
}

// The rows of PCM containers share these.
std::unique_ptr<Encoder> make_pcm_encoder(const ContainerType &type, OutputFile &out, const HeaderInfo &info,
                                          std::string &reason);
bool pcm_complete(const ContainerType &type, const std::string &path, const HeaderInfo &info, uint64_t data_bytes);
// The FLAC row's, the Opus row's and the MP3 row's.
std::unique_ptr<Encoder> make_flac_encoder(const ContainerType &type, OutputFile &out, const HeaderInfo &info,
                                           std::string &reason);
bool flac_complete(const ContainerType &type, const std::string &path, const HeaderInfo &info, uint64_t data_bytes);
std::unique_ptr<Encoder> make_opus_encoder(const ContainerType &type, OutputFile &out, const HeaderInfo &info,
                                           std::string &reason);
bool opus_complete(const ContainerType &type, const std::string &path, const HeaderInfo &info, uint64_t data_bytes);
std::unique_ptr<Encoder> make_mp3_encoder(const ContainerType &type, OutputFile &out, const HeaderInfo &info,
                                          std::string &reason);
bool mp3_complete(const ContainerType &type, const std::string &path, const HeaderInfo &info, uint64_t data_bytes);
