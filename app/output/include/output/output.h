// The output stage: the sinks decoded PCM goes into. A writer puts a container's header and the
// samples out on a thread of its own and puts the file in place when told; what it made is
// removed otherwise. A stream's MD5 is a sink too, hashed on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/checksums.h"
#include "common/loudness.h"
#include "common/pcm_sink.h"
#include "common/tags.h"
#include "common/target.h"
#include "common/verdict.h"

struct PcmLayout {
    int sample_rate = 0;
    int channels = 0;
    int bits_per_sample = 0; // 8: unsigned bytes; 16: signed little-endian (the packets' layout)
    // The encoder's WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment, which WAV carries as flac -d does.
    std::optional<uint32_t> channel_mask;

    int frame_bytes() const { return channels * (bits_per_sample / 8); }
};

// A row of the container table (WAV, AIFF, raw); chosen here, never compared elsewhere.
struct ContainerType;
using Container = const ContainerType *;

// What the table says of each output format, in its order, for the command line.
struct OutputFormat {
    std::string name;                 // the --format value
    std::string extension;            // of outputs named for an input
    std::vector<std::string> aliases; // further --format values and extensions
    std::string description;          // what it carries
};
std::vector<OutputFormat> output_formats();
// Every --format value: names and aliases.
std::vector<std::string> container_names();
// What goes to target: the container --format names (empty: none given), else the one a file's
// extension names, else WAV; for a target that keeps no bytes, the one without a header.
Container container_for(const std::string &format, const OutputTarget &target);
// The extension of outputs named for an input ("wav").
const char *container_extension(Container c);
// ".ogg" for an output named for another audio format (Ogg, AAC, WMA, APE, WavPack, Matroska
// audio), which must not silently get WAV; empty otherwise.
std::string other_format_extension(const std::string &path);

// The speaker mask a WAV output's fmt chunk carries, as flac -d writes it: the encoder's mask
// when the file states one, else FLAC's default for the channel count; unset when the WAV is
// plain PCM.
std::optional<uint32_t> wav_channel_mask(const PcmLayout &layout);
// The speaker mask of a stream: the encoder's, else FLAC's default for its channel count.
uint32_t stream_channel_mask(const PcmLayout &layout);

// An existing file at path holds what writing data_bytes of PCM in container would give: for a
// PCM container its length and header exactly; for an encoder a file of its format that states
// the samples and ends with them (made with other options, it counts).
bool output_complete(const std::string &path, Container container, const PcmLayout &layout, const Tags &tags,
                     uint64_t data_bytes);
// The container is an encoder, not PCM.
bool container_encodes(Container c);
// The command-line option (without its dashes: "bitrate") applies to the container.
bool container_takes(Container c, const std::string &option);

// Why target cannot be written at all (it exists and force is not given, it is a folder), seen
// before anything is made; empty when it may be.
std::string output_refusal(const OutputTarget &target, bool force);

struct WriterSettings {
    bool force = false; // an existing file may be replaced
    int stdout_fd = 1;  // where standard output's bytes go
    int compression_level = 5; // of encoders that have levels (FLAC's 0 to 8)
    std::optional<int> bitrate;     // kbit/s of lossy outputs (MP3: constant); unset: their default
    std::optional<int> vbr_quality; // MP3's VBR quality, 0 (best) to 9; unset: 2
    // Called from the writing thread with the bytes of PCM written so far, which never shrink.
    std::function<void(uint64_t bytes)> on_written;
};

class PcmWriter final : public PcmSink {
public:
    // Checks the target and gets it ready for data_bytes of PCM (unset: not known); null with
    // why when it cannot be written, the container cannot hold that much or its encoder will
    // not start. tags go into PCM containers that carry them, carried into encoded outputs.
    static std::unique_ptr<PcmWriter> open(const OutputTarget &target, Container container, const PcmLayout &layout,
                                           const Tags &tags, const Carried *carried, std::optional<uint64_t> data_bytes,
                                           const WriterSettings &settings, Failure &why);
    // An output that was not put in place is removed.
    ~PcmWriter() override;
    PcmWriter(const PcmWriter &) = delete;
    PcmWriter &operator=(const PcmWriter &) = delete;

    uint8_t *claim(size_t bytes) override;
    void advance(size_t bytes) override;
    // Writes what is left and completes the header; false with a reason, also for an earlier
    // failure.
    bool finish(std::string &reason);
    // Puts the finished output in place.
    bool publish(std::string &reason);
    // The failure was the reader of a pipe going away.
    bool reader_gone() const;
    // What the user should know of this output (said once); empty: nothing.
    std::string note() const;

    struct Sink;

private:
    explicit PcmWriter(std::unique_ptr<Sink> sink);
    std::unique_ptr<Sink> sink;
};

// The MD5 of a stream's samples as FLAC defines it (each sample little-endian and signed, in
// stream order), of PCM in the packets' layout.
class StreamMd5 final : public PcmSink {
public:
    // Throws std::bad_alloc when no hash can be had.
    explicit StreamMd5(int bits_per_sample);
    ~StreamMd5() override;
    StreamMd5(const StreamMd5 &) = delete;
    StreamMd5 &operator=(const StreamMd5 &) = delete;

    uint8_t *claim(size_t bytes) override;
    void advance(size_t bytes) override;
    // Of everything handed to it; unset when hashing failed. Nothing more may be handed over.
    std::optional<Md5> digest();

private:
    struct State;
    std::unique_ptr<State> state;
};

// Removes every temporary and half-written output of the process; for the signal handler's
// thread, which exits right after.
void remove_partial_outputs();

// What a loudness meter keeps of a programme: the energy of each gating block (400 ms, every
// 100 ms) and of each short-term block (3 s, every second), and the peaks; enough to gate it
// alone or with the other tracks of its album.
struct LoudnessBlocks {
    std::vector<double> momentary, short_term;
    double true_peak = 0, sample_peak = 0;
};

// EBU R128 of blocks taken as one programme: an album's tracks, or a track alone.
Loudness loudness_of(const std::vector<const LoudnessBlocks *> &programme);

// An EBU R128 meter fed PCM in the packets' layout (LFE left out, surrounds weighted, as
// BS.1770 says); libebur128 weights the blocks on a thread of its own, the peaks take another.
class LoudnessMeter final : public PcmSink {
public:
    // Throws std::bad_alloc when it cannot be had.
    explicit LoudnessMeter(const PcmLayout &layout);
    ~LoudnessMeter() override;
    LoudnessMeter(const LoudnessMeter &) = delete;
    LoudnessMeter &operator=(const LoudnessMeter &) = delete;

    uint8_t *claim(size_t bytes) override;
    void advance(size_t bytes) override;
    // Of everything handed to it; null when measuring failed. Nothing more may be handed over.
    std::shared_ptr<const LoudnessBlocks> result();

private:
    struct State;
    std::unique_ptr<State> state;
};

// Where a track sits on its disc, for AccurateRip: the first track's first 2939 frames and the
// last's last 2940 do not count.
struct DiscPlace {
    bool first = false, last = false;
};

// A CD track's checksums (CRC32 with and without null samples, AccurateRip v1 and v2) of PCM in
// the packets' layout, on threads of their own.
class ChecksumSink final : public PcmSink {
public:
    // Throws std::bad_alloc when it cannot be had.
    ChecksumSink(const PcmLayout &layout, DiscPlace place);
    ~ChecksumSink() override;
    ChecksumSink(const ChecksumSink &) = delete;
    ChecksumSink &operator=(const ChecksumSink &) = delete;

    uint8_t *claim(size_t bytes) override;
    void advance(size_t bytes) override;
    // Of everything handed to it; unset when computing failed. Nothing more may be handed over.
    std::optional<TrackChecksums> result();

private:
    struct State;
    std::unique_ptr<State> state;
};

// The CRC32 of two pieces end to end, from theirs.
uint32_t crc32_joined(uint32_t first, uint32_t second, uint64_t second_bytes);
