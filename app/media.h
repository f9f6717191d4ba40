// One input file opened through the framework, with its stream's codec ready to decode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/containers.h"
#include "host/avformat.h"

// Stream timestamps count 1/100000 s.
constexpr int64_t STREAM_TIME_BASE = 100000;

// The timestamp of a time in seconds, rounded to the nearest unit.
int64_t timestamp_of(double seconds);

struct StreamFormat {
    int sample_rate = 0;
    int channels = 0;
    int bits_per_sample = 0;     // bit rate / (channels x rate)
    int64_t total_samples = -1;  // per channel; -1 when the file does not state it
};

class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // Opens path; on failure returns false with a plain reason.
    bool open(const std::string &path, std::string &reason);
    // Binds the stream's codec; false with a reason when there is none or it refuses.
    bool open_codec(std::string &reason);

    const AVFormatContext &context() const { return *ctx; }
    const StreamFormat &format() const { return fmt; }
    // The tag fields in UTF-8, converted back from the active code page.
    OutputTags tags() const;
    // The sample a seek to timestamp starts at (the file must state its total).
    int64_t sample_at(int64_t timestamp) const;

    // Seeks to a stream timestamp (1/100000 s).
    bool seek(int64_t timestamp);
    // Reads the next packet: its size, 0 at the end, or a negative framework code.
    int next_packet();
    // Decodes that packet into out (capacity bytes): the bytes produced, or negative.
    int decode(uint8_t *out, int capacity);

private:
    AVFormatContext *ctx = nullptr;
    AVCodecContext *codec = nullptr; // the stream's, owned by the framework
    AVPacket packet{};
    StreamFormat fmt;
};

std::string open_error_reason(int code);

// Text of a tag field (capacity bytes, not always terminated) in the active code page, as UTF-8.
std::string tag_text(const char *field, size_t capacity);
