// The input stage: plugin modules, streams held in a temporary file, one file opened through
// the framework with exact seeks to a sample, and the file's own metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/tags.h"
#include "common/verdict.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;

// libFLAC's version, as the library says it ("1.4.2").
std::string flac_library_version();

// ---- Plugins

// ../plugins beside the executable (the build tree), else <prefix>/<libdir>/mediaconv/plugins.
std::string default_plugin_dir();

struct PluginLoad {
    std::vector<std::string> loaded;   // modules whose plugin_open returned 0
    std::vector<std::string> failures; // one line per module that did not load
};

// Loads every *.plg in dir, in name order, and calls its plugin_open.
PluginLoad load_plugins(const std::string &dir);

struct Registered {
    std::string name, long_name; // formats: name and long name; codecs: name and type
    uint32_t codec_id = 0;       // codecs only
};
// What the plugins registered, in registration order.
std::vector<Registered> registered_formats();
std::vector<Registered> registered_codecs();

// ---- Streams

// What the framework opens for an input name: the file itself, or, for standard input, FIFOs
// and character devices, an unnamed temporary file that holds what they gave.
class InputSource {
public:
    InputSource() = default;
    ~InputSource();
    InputSource(const InputSource &) = delete;
    InputSource &operator=(const InputSource &) = delete;

    // Reads a stream into the temporary (a regular file is left as it is); false with why, as
    // the framework says it for a regular file.
    bool prepare(const std::string &name, Failure &why);
    // The path to open: the name, or the temporary's.
    const std::string &path() const { return open_path; }
    // Its size in bytes, or -1 when it cannot be told.
    int64_t bytes() const;

private:
    int spool_fd = -1;
    std::string open_path;
};

// The names by which a process reads its own standard input.
bool names_own_stdin(const std::string &name);

// ---- One file through the framework

struct StreamFormat {
    int sample_rate = 0;
    int channels = 0;
    int bits_per_sample = 0;    // bit rate / (channels x rate)
    int64_t total_samples = -1; // per channel; -1 when the file does not state it

    int frame_bytes() const { return channels * (bits_per_sample / 8); }
};

// What the framework says of a file and its stream, for mediaconv info.
struct Description {
    std::string format, format_long_name;
    int64_t duration_us = -1; // -1: unknown
    int bit_rate = 0;
    int stream_index = 0, stream_id = 0;
    std::string codec_name;
    uint32_t codec_id = 0;
};

// A packet read that failed (next_packet's negative code) for want of memory: the plugin had
// no room for the packet's payload.
bool packet_short_of_memory(int code);

class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // Opens path; false with why.
    bool open(const std::string &path, Failure &why);
    // Binds the stream's codec; false with why when there is none or it refuses.
    bool open_codec(Failure &why);

    const StreamFormat &format() const { return fmt; }
    // The tag fields in UTF-8, converted back from the active code page.
    Tags tags() const;
    Description description() const;
    // The sample a seek to that many seconds lands on, by the plugin's own steps; without a
    // stated total (no seek to follow), the nearest sample.
    int64_t sample_at_seconds(double seconds) const;
    // More PCM than one packet ever holds.
    int64_t packet_bytes_bound() const;

    // Places the input so that the next decoded byte is the first of sample: a seek to the
    // largest timestamp that does not pass it, then the lead is dropped. Where the seek cannot be
    // had (no stated total), fails, or leads to no packet, and fall_back allows, it decodes from
    // the start instead.
    bool seek_to_sample(int64_t sample, bool fall_back = true);
    // Reads the next packet: its size, 0 at the end, or a negative framework code.
    int next_packet();
    // Decodes that packet into out (capacity bytes): the bytes produced, a seek's lead already
    // dropped, or negative.
    int decode(uint8_t *out, int capacity);

private:
    bool seek_timestamp(int64_t timestamp);
    bool restart();
    // From the start again, dropping what comes before sample.
    bool decode_to(int64_t sample);
    void close();

    std::string path_;
    AVFormatContext *ctx = nullptr;
    AVCodecContext *codec = nullptr; // the stream's, owned by the framework
    AVPacket *packet = nullptr;
    StreamFormat fmt;
    bool at_start = true;   // no packet read since opening
    int64_t drop_bytes = 0; // of the next packets: before the sample a seek asked for
    std::optional<int64_t> sought; // a seek's sample, until its first packet is read
};

// ---- The file's own metadata, read with libFLAC's metadata API

struct CueIndex {
    int number = 0;
    int64_t offset = 0; // samples from the track's offset
};

struct CueTrack {
    int number = 0;     // 1-99; 170 (CD) or 255 is the lead-out
    int64_t offset = 0; // samples from the stream's start
    std::string isrc;
    bool audio = true;
    bool pre_emphasis = false;
    std::vector<CueIndex> indices;
};

struct CueSheetBlock {
    std::string catalog;
    int64_t lead_in = 0;
    bool cd = false;
    std::vector<CueTrack> tracks; // the lead-out last
};

struct Picture {
    int type = 0;
    std::string mime, description;
    int width = 0, height = 0, depth = 0, colors = 0;
    uint64_t bytes = 0;
};

struct Metadata {
    int64_t total_samples = -1;    // STREAMINFO's exact count; -1 when it states none
    std::optional<Md5> md5;        // unset when STREAMINFO holds none (all zeros)
    int min_block = 0, max_block = 0;
    std::vector<std::string> comments; // every Vorbis comment, "NAME=value", as stored
    // WAVEFORMATEXTENSIBLE_CHANNEL_MASK, read as flac reads it; unset when absent or unreadable.
    std::optional<uint32_t> channel_mask;
    std::optional<CueSheetBlock> cuesheet;
    std::vector<Picture> pictures;
};

enum class MetadataRead {
    read,       // out holds what the file states
    unreadable, // the blocks could not be read: out holds what was read before
    failed,     // no memory or no descriptor to read with: nothing can be said of the file
};
// Reads the metadata of the FLAC file at path (after any ID3v2 tag); why when not read.
MetadataRead read_metadata(const std::string &path, Metadata &out, Failure &why);
// Every PICTURE block of the FLAC file at path, images and all, in order: read when an output
// carries them. Those that cannot be read are left out.
std::vector<PictureData> read_pictures(const std::string &path);

// ---- The one way to open an input

// An input open through the framework, and what the host knows of it besides.
struct OpenInput {
    InputSource source;
    InputFile file;
    Metadata metadata;
    bool metadata_whole = false; // every block was read, not only some
};

enum class OpenFor {
    decoding,   // 8 or 16 bits, its codec bound, its metadata read whole enough to judge it
    describing, // whatever the framework opens: info says what it is
};
// Opens name (a file, or a stream held in a temporary); false with why.
bool open_input(const std::string &name, OpenFor purpose, OpenInput &in, Failure &why);

// Where a second stream begins in the FLAC file at path (its size when none does; -1 when the
// file cannot be read): the costly half of bytes_after_stream, which can run while it decodes.
int64_t second_stream_offset(const std::string &path);

// Bytes of the FLAC file at path after the end of the frame that holds sample samples - 1, the
// stream's last: junk, a tag, a second stream appended (view_end: where one begins, from
// second_stream_offset; -1: found here). Unset when it cannot be told.
std::optional<int64_t> bytes_after_stream(const std::string &path, int64_t samples, int64_t view_end = -1);

// A frame header of a FLAC file: where it is and the samples it begins.
struct FrameStart {
    int64_t offset = 0;
    int64_t first_sample = 0;
    uint32_t block_size = 0;
};
// Every frame header of the FLAC file at path whose CRC-8 holds and whose layout is the stream's,
// in file order: where decoding may start again after damage. Empty when it cannot be read.
std::vector<FrameStart> frame_starts(const std::string &path);

// ---- Cue sheets (.cue files, and the CUESHEET comment some rippers store)

// A position in CD frames: 75 a second.
struct CueTime {
    int64_t frames = 0;
    int line = 0; // of the sheet, for messages
};

struct CueSheetIndex {
    int number = 0;
    CueTime time;
    size_t file = 0; // into CueSheet::files: that of its INDEX 01: the FILE line it follows
};

struct CueSheetTrack {
    int number = 0;
    std::string type = "AUDIO"; // AUDIO, or a data mode (MODE1/2352 and the like)
    size_t file = 0; // into CueSheet::files: that of its INDEX 01
    int line = 0;
    std::string title, performer, songwriter, isrc;
    std::vector<std::string> flags;
    std::vector<CueSheetIndex> indices; // in the order of the sheet
    std::optional<int64_t> pregap, postgap; // frames of silence the sheet adds, not in the file
};

struct CueSheetFile {
    std::string name, type;
    int line = 0;
    // BINARY or MOTOROLA: a data track's bytes, never audio to look for.
    bool data() const;
};

struct CueSheet {
    std::string title, performer, songwriter, catalog, date, genre, comment, discnumber;
    std::vector<CueSheetFile> files;
    std::vector<CueSheetTrack> tracks;
    std::vector<std::string> warnings; // commands not understood, the encoding guessed; one line each
};

// iconv reads text in the encoding name.
bool known_encoding(const std::string &name);

// Parses a sheet's bytes: a byte-order mark (UTF-8, UTF-16 LE or BE) decides the encoding; else
// encoding (an iconv name) when not empty; else valid UTF-8 is UTF-8; else Windows-1252, with a
// warning that names option. The text comes out as UTF-8. False with a reason naming the line.
bool parse_cue_sheet(const std::string &bytes, const std::string &encoding, const std::string &option, CueSheet &out,
                     std::string &reason);
