// What the command line asks of the program's parts and of one file, without running a job:
// plugins, formats, libraries, names it judges, and info's description of a file.
#include <cstdio>

#include "album.h"
#include "common/text.h"
#include "input/input.h"
#include "jobs/jobs.h"
#include "names.h"
#include "output/output.h"

// Most functions here forward to another stage and hand its answer back in the plain types of
// jobs.h. The two lists of registered parts show what is registered at the time of the call, so a
// plugin's entries appear only once it has been loaded. Questions about an output format first
// resolve --format and the target to a container, then ask that container. describe_file opens the
// input and gathers stream format, metadata and tags into one record, adding values worked out by
// the helpers above it.
PluginsLoaded load_plugins_from(const std::string &dir)
{
    PluginsLoaded out;
    out.dir = dir.empty() ? default_plugin_dir() : dir;
    PluginLoad load = load_plugins(out.dir);
    out.loaded = std::move(load.loaded);
    out.failures = std::move(load.failures);
    return out;
}

std::vector<Listed> input_formats()
{
    std::vector<Listed> out;
    for (const Registered &r : registered_formats())
        out.push_back({r.name, r.long_name, 0, "", {}});
    return out;
}

std::vector<Listed> codecs()
{
    std::vector<Listed> out;
    for (const Registered &r : registered_codecs())
        out.push_back({r.name, r.long_name, r.codec_id, "", {}});
    return out;
}

std::vector<Listed> output_formats_listed()
{
    std::vector<Listed> out;
    for (const OutputFormat &f : output_formats())
        out.push_back({f.name, f.description, 0, f.extension, f.aliases});
    return out;
}

std::vector<std::string> format_names()
{
    return container_names();
}

std::string flac_version()
{
    return flac_library_version();
}

bool is_standard_input(const std::string &name)
{
    return names_own_stdin(name);
}

std::string other_format_extension_of(const std::string &path)
{
    return other_format_extension(path);
}

std::string format_of(const std::string &format, const OutputTarget &target)
{
    // Both sides are compared as containers, not as text, so an alias, or an empty format settled
    // by the target, comes back as the first listed name with the same container.
    for (const OutputFormat &f : output_formats())
        if (container_for(format, target) == container_for(f.name, target))
            return f.name;
    return "";
}

bool format_encodes(const std::string &format, const OutputTarget &target)
{
    return container_encodes(container_for(format, target));
}

bool format_takes(const std::string &format, const OutputTarget &target, const std::string &option)
{
    return container_takes(container_for(format, target), option);
}

bool encoding_known(const std::string &name)
{
    return known_encoding(name);
}

void remove_partials()
{
    remove_partial_outputs();
}

namespace {

std::string hex(const Md5 &md5)
{
    std::string out;
    char two[3];
    for (uint8_t b : md5) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// The bit rate ffprobe gives a file: its size in bits over the duration it reads from the
// stream (in whole microseconds, the nearest), truncated.
std::optional<int64_t> file_bit_rate(int64_t size, const StreamFormat &f)
{
    if (size < 0 || f.total_samples <= 0)
        return std::nullopt;
    // Adding half the rate rounds to the nearest: 100000 samples at 44100 Hz give 2267574 us. 128
    // bits keep the product from overflowing on very long streams.
    const __int128 us = (static_cast<__int128>(f.total_samples) * 1000000 + f.sample_rate / 2) / f.sample_rate;
    // A sample at a rate above 2 MHz can round to 0 us, which would divide by zero below.
    if (us <= 0)
        return std::nullopt;
    // 400000 bytes over those 2267574 us give 1411199, not 1411200: the rounded duration shows in
    // the result.
    return static_cast<int64_t>(static_cast<__int128>(size) * 8 * 1000000 / us);
}

} // namespace

bool describe_file(const std::string &name, FileDescription &out, Failure &why)
{
    OpenInput in;
    if (!open_input(name, OpenFor::describing, in, why))
        return false;
    const Description d = in.file.description();
    const StreamFormat &f = in.file.format();
    const Metadata &m = in.metadata;
    // Cleared only once the input is open, so a failure leaves out as it was; a reused record
    // would otherwise keep old optionals and pictures.
    out = FileDescription{};
    out.file = name;
    out.format = d.format;
    out.format_long_name = d.format_long_name;
    if (d.duration_us > 0)
        out.duration_us = d.duration_us;
    out.bit_rate = d.bit_rate;
    StreamDescription &s = out.stream;
    s.index = d.stream_index;
    s.id = d.stream_id;
    s.codec_name = d.codec_name;
    s.codec_id = d.codec_id;
    s.sample_rate = f.sample_rate;
    s.channels = f.channels;
    s.bits_per_sample = f.bits_per_sample;
    // A negative total means unknown and stays unset. This is the metadata's total, while the bit
    // rate below uses the stream format's.
    if (m.total_samples >= 0)
        s.total_samples = m.total_samples;
    if (m.md5)
        s.md5 = hex(*m.md5);
    s.channel_mask = stream_channel_mask({f.sample_rate, f.channels, f.bits_per_sample, m.channel_mask});
    const int64_t size = in.source.bytes();
    if (size >= 0)
        out.size = size;
    out.file_bit_rate = file_bit_rate(size, f);
    for (const Picture &p : m.pictures)
        out.pictures.push_back({p.type, p.mime, p.description, p.width, p.height, p.bytes});
    out.tags = in.file.tags();
    // A stored cue sheet, cut as a split with gaps appended cuts it.
    std::vector<TrackDescription> tracks;
    // tracks stays unset, not empty, when there are none to show.
    if (stored_tracks(m, in.metadata_whole ? m.total_samples : f.total_samples, f.sample_rate, tracks))
        out.tracks = std::move(tracks);
    return true;
}

uint32_t crc32_of_joined(uint32_t first, uint32_t second, uint64_t second_bytes)
{
    // Order matters: the first CRC is carried over second_bytes bytes, not samples.
    return crc32_joined(first, second, second_bytes);
}
