// mediaconv info: what the framework and the file's metadata say of each file.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "common/text.h"
#include "input/input.h"
#include "jobs/jobs.h"
#include "output/output.h"

namespace {

using nlohmann::json;

template <typename T>
json or_null(bool known, const T &value)
{
    return known ? json(value) : json(nullptr);
}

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

// The bit rate ffprobe gives a file: its size over the duration it reads from the stream, both
// rounded to the nearest as it rounds them.
json file_bit_rate(int64_t size, const StreamFormat &f)
{
    if (size < 0 || f.total_samples <= 0)
        return nullptr;
    const __int128 us = (static_cast<__int128>(f.total_samples) * 1000000 + f.sample_rate / 2) / f.sample_rate;
    if (us <= 0)
        return nullptr;
    return static_cast<int64_t>((static_cast<__int128>(size) * 8 * 1000000 + us / 2) / us);
}

json stream_of(const InputFile &in, const Description &d, const Metadata &m)
{
    const StreamFormat &f = in.format();
    const PcmLayout layout{f.sample_rate, f.channels, f.bits_per_sample, m.channel_mask};
    const std::optional<uint32_t> mask = wav_channel_mask(layout);
    return {
        {"index", d.stream_index},
        {"id", d.stream_id},
        {"codec_name", d.codec_name},
        {"codec_id", d.codec_id},
        {"sample_rate", f.sample_rate},
        {"channels", f.channels},
        {"bits_per_sample", f.bits_per_sample},
        {"total_samples", or_null(m.total_samples >= 0, m.total_samples)},
        {"md5", m.md5 ? json(hex(*m.md5)) : json(nullptr)},
        {"channel_mask", mask ? json(*mask) : json(nullptr)},
    };
}

json describe(const std::string &name, const InputSource &source, const InputFile &in, const Metadata &m,
             bool have_metadata)
{
    const Description d = in.description();
    const Tags t = in.tags();
    json pictures = json::array();
    for (const Picture &p : m.pictures)
        pictures.push_back({{"type", p.type}, {"mime", p.mime}, {"description", p.description},
                            {"width", p.width}, {"height", p.height}, {"bytes", p.bytes}});
    const int64_t size = source.bytes();
    json out = {
        {"file", name},
        {"format", d.format},
        {"format_long_name", d.format_long_name},
        {"duration_us", or_null(d.duration_us > 0, d.duration_us)},
        {"bit_rate", d.bit_rate},
        {"streams", json::array({stream_of(in, d, m)})},
        {"size", or_null(size >= 0, size)},
        {"file_bit_rate", file_bit_rate(size, in.format())},
        {"pictures", pictures},
        {"tags",
         {{"title", t.title}, {"author", t.artist}, {"album", t.album}, {"comment", t.comment},
          {"genre", t.genre}, {"year", t.year}, {"track", t.track}}},
    };
    // A stored cue sheet, cut as a split with gaps appended cuts it.
    std::vector<StoredTrack> tracks;
    if (stored_tracks(m, have_metadata ? m.total_samples : in.format().total_samples, in.format().sample_rate, tracks)) {
        json list = json::array();
        for (const StoredTrack &st : tracks)
            list.push_back({{"number", st.number},
                            {"title", st.title.empty() ? json(nullptr) : json(st.title)},
                            {"start_sample", st.start_sample},
                            {"samples", st.samples ? json(*st.samples) : json(nullptr)}});
        out["tracks"] = list;
    }
    return out;
}

void print_stream(std::FILE *out, const json &s)
{
    int channels = s["channels"].get<int>();
    std::fprintf(out, "  stream %d (id %d): %s [0x%08x], %d Hz, %d channel%s, %d bits\n", s["index"].get<int>(),
                 s["id"].get<int>(), s["codec_name"].get<std::string>().c_str(), s["codec_id"].get<unsigned>(),
                 s["sample_rate"].get<int>(), channels, channels == 1 ? "" : "s", s["bits_per_sample"].get<int>());
    if (!s["total_samples"].is_null())
        std::fprintf(out, "  samples:  %" PRId64 "\n", s["total_samples"].get<int64_t>());
    std::fprintf(out, "  md5:      %s\n", s["md5"].is_null() ? "none" : s["md5"].get<std::string>().c_str());
    if (!s["channel_mask"].is_null())
        std::fprintf(out, "  speakers: 0x%x (WAV channel mask)\n", s["channel_mask"].get<unsigned>());
}

void print_text(std::FILE *out, const json &d)
{
    const auto &t = d["tags"];
    std::fprintf(out, "%s\n", shown(d["file"].get<std::string>()).c_str());
    std::fprintf(out, "  format:   %s (%s)\n", d["format"].get<std::string>().c_str(),
                 d["format_long_name"].get<std::string>().c_str());
    if (d["duration_us"].is_null()) {
        std::fprintf(out, "  duration: unknown\n");
    } else {
        int64_t us = d["duration_us"];
        std::fprintf(out, "  duration: %" PRId64 ".%06" PRId64 " s\n", us / 1000000, us % 1000000);
    }
    std::fprintf(out, "  bit rate: %d b/s\n", d["bit_rate"].get<int>());
    if (!d["size"].is_null())
        std::fprintf(out, "  size:     %" PRId64 " bytes%s\n", d["size"].get<int64_t>(),
                     d["file_bit_rate"].is_null()
                         ? ""
                         : (", " + std::to_string(d["file_bit_rate"].get<int64_t>()) + " b/s as a file").c_str());
    print_stream(out, d["streams"][0]);
    if (d.contains("tracks"))
        for (const json &t : d["tracks"])
            std::fprintf(out, "  track %02d: from sample %" PRId64 "%s%s\n", t["number"].get<int>(),
                         t["start_sample"].get<int64_t>(), t["title"].is_null() ? "" : ", ",
                         t["title"].is_null() ? "" : shown(t["title"].get<std::string>()).c_str());
    // Only what the file is tagged with.
    for (const char *key : {"title", "author", "album", "comment", "genre"})
        if (!t[key].get<std::string>().empty())
            std::fprintf(out, "  %-8s  %s\n", (std::string(key) + ":").c_str(), shown(t[key].get<std::string>()).c_str());
    for (const char *key : {"year", "track"})
        if (t[key].get<int>() != 0)
            std::fprintf(out, "  %-8s  %d\n", (std::string(key) + ":").c_str(), t[key].get<int>());
}

} // namespace

int run_info(const std::vector<std::string> &files, bool as_json, std::FILE *out)
{
    int status = 0;
    json all = json::array();
    for (const std::string &path : files) {
        InputSource source;
        InputFile in;
        std::string reason;
        if (!source.prepare(path, reason) || !in.open(source.path(), reason)) {
            fail(path, reason);
            all.push_back({{"file", path}, {"error", reason}});
            status = 1;
            continue;
        }
        Metadata m;
        const MetadataRead read = read_metadata(source.path(), m, reason);
        if (read == MetadataRead::failed) {
            fail(path, reason);
            all.push_back({{"file", path}, {"error", reason}});
            status = 1;
            continue;
        }
        json d = describe(path, source, in, m, read == MetadataRead::read);
        if (as_json) {
            all.push_back(d);
            continue;
        }
        print_text(out, d);
        if (int error = write_error(out))
            return output_status(error, status); // nobody reads the rest
    }
    // errno right after the write that failed: the flush after it would report none.
    if (as_json && std::fputs((all.dump(2, ' ', false, json::error_handler_t::replace) + "\n").c_str(), out) == EOF)
        return output_status(errno ? errno : EIO, status);
    return output_status(write_error(out), status);
}
