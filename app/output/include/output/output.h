// The output stage: where decoded PCM goes and in what container. A writer checks the samples
// against the file's MD5 signature, puts the container's header and the data out on a thread of
// its own, and puts the file in place on commit; what it made is removed on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/pcm_sink.h"
#include "common/tags.h"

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

struct OutputTarget;

// Every --format value, for the command line.
std::vector<std::string> container_names();
// What goes to target: the container --format names (empty: none given), else the one a file's
// extension names, else WAV; nothing for a target that keeps no bytes.
Container container_for(const std::string &format, const OutputTarget &target);
// The extension of outputs named for an input ("wav").
const char *container_extension(Container c);
// ".mp3" for an output named for another audio format (FLAC, MP3, Ogg, Opus, AAC, WMA, APE,
// WavPack, Matroska audio), which must not silently get WAV; empty otherwise.
std::string other_format_extension(const std::string &path);

// The speaker mask a WAV output's fmt chunk carries, as flac -d writes it: the encoder's mask
// when the file states one, else FLAC's default for the channel count; unset when the WAV is
// plain PCM.
std::optional<uint32_t> wav_channel_mask(const PcmLayout &layout);

// An existing file at path holds what writing data_bytes of PCM in container would give:
// its length exactly, and its header the same.
bool output_complete(const std::string &path, Container container, const PcmLayout &layout, const Tags &tags,
                     uint64_t data_bytes);

// Where an output goes, as the command line names it.
struct OutputTarget {
    enum class Kind { file, standard_output, nothing };
    Kind kind = Kind::nothing;
    std::string path; // for files

    // "-", /dev/stdout and the other names of the process's own standard output are a stream
    // there; anything else is a file path (which may name a device or a FIFO).
    static OutputTarget named(const std::string &argument);
    // Takes the bytes and keeps none: a file decoded to be checked.
    static OutputTarget none() { return {}; }
};

// The MD5 of samples as FLAC defines it: each sample little-endian and signed, in stream order.
// One can be handed from writer to writer, when several write one stream in turn.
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

struct WriterSettings {
    bool force = false;           // an existing file may be replaced
    int stdout_fd = 1;            // where standard output's bytes go
    std::optional<Md5> verify;    // the samples' MD5 must equal it, or commit fails
    // Updated with the samples as they are written (when verify is unset): the caller checks it
    // once every writer of the stream is finished.
    std::shared_ptr<SampleMd5> hash;
    // Called from the writing thread with the bytes of PCM written so far, which never shrink.
    std::function<void(uint64_t bytes)> on_written;
};

class PcmWriter final : public PcmSink {
public:
    // Checks the target and gets it ready for data_bytes of PCM (unset: not known); null with a
    // one-line reason when it cannot be written or the container cannot hold that much. tags
    // go into containers that carry them.
    static std::unique_ptr<PcmWriter> open(const OutputTarget &target, Container container, const PcmLayout &layout,
                                           const Tags &tags, std::optional<uint64_t> data_bytes,
                                           const WriterSettings &settings, std::string &reason);
    // An output that was not committed is removed.
    ~PcmWriter() override;
    PcmWriter(const PcmWriter &) = delete;
    PcmWriter &operator=(const PcmWriter &) = delete;

    uint8_t *claim(size_t bytes) override;
    void advance(size_t bytes) override;
    // Writes what is left, completes the header and puts the output in place; false with a
    // reason, also for an earlier failure.
    bool commit(std::string &reason);
    // commit in two steps: all but putting the output in place (the hash is then complete), and
    // that last step, which can wait for the other writers of the stream.
    bool finish(std::string &reason);
    bool publish(std::string &reason);
    // The failure was the reader of a pipe going away.
    bool reader_gone() const;

    struct Sink;

private:
    explicit PcmWriter(std::unique_ptr<Sink> sink);
    std::unique_ptr<Sink> sink;
};

// Removes every temporary and half-written output of the process; for the signal handler's
// thread, which exits right after.
void remove_partial_outputs();
