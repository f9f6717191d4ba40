// mediaconv info: what the framework and the file's metadata say of each file.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "report.h"
#include "common/text.h"
#include "jobs/jobs.h"

namespace {

using nlohmann::json;

// Keeps the key in the record with null when the value is unset, so readers test is_null instead
// of looking for a missing key.
template <typename T>
json or_null(const std::optional<T> &value)
{
    return value ? json(*value) : json(nullptr);
}

// Builds the one record behind both outputs: run_info dumps it as JSON, and print_text reads it
// back by key. A key renamed or a type changed here must be changed in the printing functions too.
json to_json(const FileDescription &d)
{
    const StreamDescription &s = d.stream;
    // Made an array explicitly, so that a file without pictures shows [] and not null.
    json pictures = json::array();
    for (const PictureDescription &p : d.pictures)
        pictures.push_back({{"type", p.type}, {"mime", p.mime}, {"description", p.description},
                            {"width", p.width}, {"height", p.height}, {"bytes", p.bytes}});
    const Tags &t = d.tags;
    // streams is a list that holds exactly one stream, which print_text takes as streams[0]. The
    // artist goes out under the key "author".
    json out = {
        {"file", d.file},
        {"format", d.format},
        {"format_long_name", d.format_long_name},
        {"duration_us", or_null(d.duration_us)},
        {"bit_rate", d.bit_rate},
        {"streams", json::array({{
                        {"index", s.index},
                        {"id", s.id},
                        {"codec_name", s.codec_name},
                        {"codec_id", s.codec_id},
                        {"sample_rate", s.sample_rate},
                        {"channels", s.channels},
                        {"bits_per_sample", s.bits_per_sample},
                        {"total_samples", or_null(s.total_samples)},
                        {"md5", s.md5.empty() ? json(nullptr) : json(s.md5)},
                        {"channel_mask", s.channel_mask},
                    }})},
        {"size", or_null(d.size)},
        {"file_bit_rate", or_null(d.file_bit_rate)},
        {"pictures", pictures},
        {"tags",
         {{"title", t.title}, {"author", t.artist}, {"album", t.album}, {"comment", t.comment},
          {"genre", t.genre}, {"year", t.year}, {"track", t.track}}},
    };
    // Unlike the nullable values above, tracks is left out altogether when unset; print_text asks
    // contains() for that reason.
    if (d.tracks) {
        json list = json::array();
        for (const TrackDescription &st : *d.tracks)
            list.push_back({{"number", st.number},
                            {"title", st.title.empty() ? json(nullptr) : json(st.title)},
                            {"start_sample", st.start_sample},
                            {"samples", or_null(st.samples)}});
        out["tracks"] = list;
    }
    return out;
}

// Expects a stream entry as to_json builds it: get throws if a value has another type. An unset
// sample count drops its line, while an unset md5 is printed as "none".
void print_stream(std::FILE *out, const json &s)
{
    int channels = s["channels"].get<int>();
    std::fprintf(out, "  stream %d (id %d): %s [0x%08x], %d Hz, %d channel%s, %d bits\n", s["index"].get<int>(),
                 s["id"].get<int>(), s["codec_name"].get<std::string>().c_str(), s["codec_id"].get<unsigned>(),
                 s["sample_rate"].get<int>(), channels, channels == 1 ? "" : "s", s["bits_per_sample"].get<int>());
    if (!s["total_samples"].is_null())
        std::fprintf(out, "  samples:  %" PRId64 "\n", s["total_samples"].get<int64_t>());
    std::fprintf(out, "  md5:      %s\n", s["md5"].is_null() ? "none" : s["md5"].get<std::string>().c_str());
    std::fprintf(out, "  speakers: 0x%x (WAV channel mask)\n", s["channel_mask"].get<unsigned>());
}

// Reads d through const access, where nlohmann's operator[] must not be given a missing key. Each
// key used here is therefore one that to_json sets, apart from tracks, which is tested first.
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
        // Whole seconds, then the remainder padded to six digits: 61000250 us prints as 61.000250.
        // Without the padding it would read 61.250.
        std::fprintf(out, "  duration: %" PRId64 ".%06" PRId64 " s\n", us / 1000000, us % 1000000);
    }
    std::fprintf(out, "  bit rate: %d b/s\n", d["bit_rate"].get<int>());
    // The rate of the file as a whole shares the size's line, so it is not printed when the size
    // is unknown.
    if (!d["size"].is_null())
        std::fprintf(out, "  size:     %" PRId64 " bytes%s\n", d["size"].get<int64_t>(),
                     d["file_bit_rate"].is_null()
                         ? ""
                         : (", " + std::to_string(d["file_bit_rate"].get<int64_t>()) + " b/s as a file").c_str());
    print_stream(out, d["streams"][0]);
    // Inside this loop t is a track and hides the tags; after it t means the tags again.
    if (d.contains("tracks"))
        for (const json &t : d["tracks"])
            std::fprintf(out, "  track %02d: from sample %" PRId64 "%s%s\n", t["number"].get<int>(),
                         t["start_sample"].get<int64_t>(), t["title"].is_null() ? "" : ", ",
                         t["title"].is_null() ? "" : shown(t["title"].get<std::string>()).c_str());
    // Only what the file is tagged with.
    for (const char *key : {"title", "author", "album", "comment", "genre"})
        if (!t[key].get<std::string>().empty())
            std::fprintf(out, "  %-8s  %s\n", (std::string(key) + ":").c_str(), shown(t[key].get<std::string>()).c_str());
    // These two are numbers, and 0 counts as not tagged.
    for (const char *key : {"year", "track"})
        if (t[key].get<int>() != 0)
            std::fprintf(out, "  %-8s  %d\n", (std::string(key) + ":").c_str(), t[key].get<int>());
}

// Each file decoded whole and measured, its folder's files an album; unset for a file that
// could not be, after saying why.
std::vector<std::optional<OutputResult>> measure(const std::vector<std::string> &files, int workers)
{
    std::vector<BatchInput> inputs;
    for (const std::string &f : files)
        inputs.push_back({f, f, std::nullopt});
    ConvertSettings s;
    s.loudness = true;
    // One slot per file, in the order of files, so that run_info can look up a result by the
    // file's index. A slot stays unset until its job succeeds.
    std::vector<std::optional<OutputResult>> measured(files.size());
    // The index i is used for both files and measured, so the jobs must match the inputs one to
    // one and in order.
    run_jobs(test_jobs(inputs), workers, s, [&](size_t i, const Outcome &o) {
        // A job that ended well but brought no result or no loudness counts as failed too; it then
        // has no failure text of its own, and the general sentence stands in.
        if (o.code != 0 || o.results.empty() || !o.results[0].loudness) {
            fail(o.about.empty() ? files[i] : o.about, o.failure ? o.failure->message : "could not be measured");
            return true;
        }
        measured[i] = o.results[0];
        return true;
    });
    return measured;
}

} // namespace

// A file that cannot be described or measured sets the exit code to 1 and the loop goes on with
// the next. Only a failed write to out ends the run early.
int run_info(const std::vector<std::string> &files, bool as_json, std::FILE *out, bool loudness, int workers)
{
    int status = 0;
    // Starts as an array, so that an empty list of files prints [] in JSON. A failed file takes
    // its place in it with an error entry, keeping the order of files.
    json all = json::array();
    std::vector<std::optional<OutputResult>> measured;
    // Everything is measured before the first file is printed, since a file's album value depends
    // on the other files of its folder.
    if (loudness)
        measured = measure(files, workers);
    for (size_t i = 0; i < files.size(); i++) {
        const std::string &path = files[i];
        FileDescription description;
        Failure why;
        if (!describe_file(path, description, why)) {
            // One message per file: when loudness was asked for and the slot is empty, measure has
            // already said why on stderr.
            if (!loudness || measured[i])
                fail(path, why.message); // else said by its measuring
            all.push_back({{"file", path}, {"error", why.message}});
            status = 1;
            continue;
        }
        json d = to_json(description);
        if (loudness) {
            if (!measured[i])
                status = 1;
            // In JSON, loudness is null when measuring failed and absent when it was not asked
            // for. The album key is added only to a real measurement, and is null when there is no
            // album value.
            json l = measured[i] ? loudness_json(*measured[i]->loudness) : json(nullptr);
            if (measured[i])
                l["album"] = measured[i]->album ? loudness_json(*measured[i]->album) : json(nullptr);
            d["loudness"] = l;
        }
        // JSON is collected and written once after the loop, so the text printing and the write
        // check below are skipped.
        if (as_json) {
            all.push_back(d);
            continue;
        }
        print_text(out, d);
        if (loudness && measured[i]) {
            std::fprintf(out, "  loudness: %s\n", loudness_text(*measured[i]->loudness).c_str());
            const std::string folder = folder_of_relative(path);
            // The count includes the file itself, so the album line needs at least one more listed
            // file with the same folder. If the folders are a, a and b, the first two files get
            // the line and the third does not.
            if (measured[i]->album && std::count_if(files.begin(), files.end(), [&](const std::string &f) { return folder_of_relative(f) == folder; }) > 1)
                std::fprintf(out, "  album:    %s\n", loudness_text(*measured[i]->album).c_str());
        }
        // Flushes after each file, so a reader that went away is noticed here and the remaining
        // files are not described for nothing.
        if (int error = write_error(out))
            return output_status(error, status); // nobody reads the rest
    }
    // errno right after the write that failed: the flush after it would report none.
    if (as_json && std::fputs((all.dump(2, ' ', false, json::error_handler_t::replace) + "\n").c_str(), out) == EOF)
        return output_status(errno ? errno : EIO, status);
    // Buffered text can fail as late as this flush. Only when it succeeds does the status gathered
    // from the files become the exit code.
    return output_status(write_error(out), status);
}
