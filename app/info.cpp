/*
 * Each path is opened in turn and described once as a JSON object, which feeds both outputs:
 * print_text reads its fields back out of that object, while JSON mode collects the objects and
 * prints them together after the last file. A key renamed in describe must therefore be renamed in
 * print_text too. A file that fails to open does not stop the ones after it.
 */
#include "app/info.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/input_source.h"
#include "app/media.h"
#include "app/shown.h"

namespace {

nlohmann::json describe(const std::string &path, const InputFile &in)
{
    const AVFormatContext &ctx = in.context();
    const AVStream &st = *ctx.streams[0];
    const AVCodecContext &codec = *st.codec;
    // strnlen bounds the name by its array, so a name that fills it without a terminating zero is
    // not read past its end.
    nlohmann::json stream = {
        {"index", st.index},
        {"id", st.id},
        {"codec_name", std::string(codec.codec_name, strnlen(codec.codec_name, sizeof codec.codec_name))},
        {"codec_id", codec.codec_id},
        {"sample_rate", codec.sample_rate},
        {"channels", codec.channels},
        {"bits_per_sample", in.format().bits_per_sample},
    };
    const OutputTags t = in.tags();
    nlohmann::json tags = {
        {"title", t.title}, {"author", t.artist}, {"album", t.album}, {"comment", t.comment},
        {"genre", t.genre}, {"year", t.year},     {"track", t.track},
    };
    // A duration of zero or less becomes null, which print_text shows as unknown.
    return {
        {"file", path},
        {"format", ctx.iformat->name},
        {"format_long_name", ctx.iformat->long_name ? ctx.iformat->long_name : ""},
        {"duration_us", ctx.duration > 0 ? nlohmann::json(ctx.duration) : nlohmann::json(nullptr)},
        {"bit_rate", ctx.bit_rate},
        {"streams", nlohmann::json::array({stream})},
        {"tags", tags},
    };
}

void print_text(std::FILE *out, const nlohmann::json &d)
{
    // d is const, so operator[] cannot add a missing key, and looking one up is undefined
    // behaviour: each key read here must be one that describe sets.
    const auto &s = d["streams"][0];
    const auto &t = d["tags"];
    std::fprintf(out, "%s\n", shown(d["file"].get<std::string>()).c_str());
    std::fprintf(out, "  format:   %s (%s)\n", d["format"].get<std::string>().c_str(),
                d["format_long_name"].get<std::string>().c_str());
    if (d["duration_us"].is_null()) {
        std::fprintf(out, "  duration: unknown\n");
    } else {
        int64_t us = d["duration_us"];
        // The remainder is padded to six digits: 2050000 us prints as 2.050000, where no padding
        // would give 2.50000.
        std::fprintf(out, "  duration: %" PRId64 ".%06" PRId64 " s\n", us / 1000000, us % 1000000);
    }
    std::fprintf(out, "  bit rate: %d b/s\n", d["bit_rate"].get<int>());
    int channels = s["channels"].get<int>();
    std::fprintf(out, "  stream %d (id %d): %s [0x%08x], %d Hz, %d channel%s, %d bits\n", s["index"].get<int>(),
                s["id"].get<int>(), s["codec_name"].get<std::string>().c_str(), s["codec_id"].get<unsigned>(),
                s["sample_rate"].get<int>(), channels, channels == 1 ? "" : "s", s["bits_per_sample"].get<int>());
    for (const char *key : {"title", "author", "album", "comment", "genre"})
        std::fprintf(out, "  %-8s  %s\n", (std::string(key) + ":").c_str(), shown(t[key].get<std::string>()).c_str());
    std::fprintf(out, "  year:     %d\n  track:    %d\n", t["year"].get<int>(), t["track"].get<int>());
}

} // namespace

int run_info(const std::vector<std::string> &files, bool json, std::FILE *out)
{
    int status = 0;
    nlohmann::json all = nlohmann::json::array();
    for (const std::string &path : files) {
        // Declared before in, so destroyed after it.
        InputSource source;
        InputFile in;
        std::string reason;
        if (!source.prepare(path, reason) || !in.open(source.path(), reason)) {
            std::fprintf(stderr, "mediaconv: %s: %s\n", shown(path).c_str(), reason.c_str());
            // The failed file keeps its place in the array, with an error in place of a
            // description.
            all.push_back({{"file", path}, {"error", reason}});
            status = 1;
            continue;
        }
        nlohmann::json d = describe(path, in);
        if (json)
            all.push_back(d);
        else
            print_text(out, d);
    }
    // Paths and tags may hold invalid UTF-8, on which dump throws by default; replace writes
    // U+FFFD instead.
    if (json)
        std::fprintf(out, "%s\n", all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(out);
    return status;
}
