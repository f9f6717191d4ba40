/*
 * Turns a cue sheet and the audio it describes into one output for each selected track. sheet_job
 * (a sheet given by the user) and split_jobs (audio files that may store their own) build Jobs
 * that carry a shared Album of settings. album_plan later takes such a Job with the opened disc,
 * settles which sheet applies, has the track spans worked out, filters them by the track list and
 * adds a Pair for each to the plan. stored_tracks goes the same way through stored sheet and
 * spans, but just describes the tracks.
 */
#include "album.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

#include "carried.h"
#include "common/text.h"
#include "cue_tracks.h"
#include "names.h"

namespace {

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The file begins as a FLAC file does (or with the ID3v2 tag some put before one).
bool looks_like_flac(const std::string &path)
{
    char head[4] = {};
    std::ifstream in(path, std::ios::binary);
    return in.read(head, sizeof head) && (std::memcmp(head, "fLaC", 4) == 0 || std::memcmp(head, "ID3", 3) == 0);
}

// The name and the name with .flac in place of its extension (any case), in folder. A file of
// that name that is no FLAC file (the WAV a sheet was written for) gives way to a .flac beside it.
bool found_with_flac(const std::string &folder, const std::string &name, std::string &path)
{
    // An absolute name ignores the folder, and "." adds no prefix: "disc.wav" in folder "rips"
    // becomes "rips/disc.wav", in "." it stays "disc.wav".
    path = name.starts_with('/') || folder == "." ? name : folder + "/" + name;
    const bool as_written = exists(path);
    if (as_written && looks_like_flac(path))
        return true;
    const std::string dir = folder_of(path), stem = stem_of(path);
    for (const char *ext : {".flac", ".FLAC", ".Flac"}) {
        // A path without a slash gets no "./" in front, so "disc.wav" is tried as "disc.flac" and
        // messages show it that way.
        const std::string other = (dir == "." && path.find('/') == std::string::npos ? "" : dir + "/") + stem + ext;
        if (other != path && exists(other)) {
            path = other;
            return true;
        }
    }
    return as_written; // what it is is said when it is opened
}

// The audio file a FILE line names: as written (beside the sheet), with .flac in place of its
// extension, then by its last component (after '/' or '\': rippers on Windows write paths)
// beside the sheet, and that with .flac.
bool resolve_audio(const std::string &folder, const CueSheetFile &f, std::string &path, std::string &reason)
{
    if (found_with_flac(folder, f.name, path))
        return true;
    // "C:\rips\disc.wav" is tried again as "disc.wav". A name that ends in a separator has no last
    // component and is not tried again.
    const size_t cut = f.name.find_last_of("/\\");
    if (cut != std::string::npos && cut + 1 < f.name.size() && found_with_flac(folder, f.name.substr(cut + 1), path))
        return true;
    reason = "line " + std::to_string(f.line) + ": the audio file " + shown(f.name) + " is not there";
    return false;
}

// The tags of one track: the file's own, overridden by what the sheet states. The artist is the
// track's performer, else the sheet's, else the file's. The title has no such fallback: a track
// without one gets an empty title, because the file's title would name the whole album.
Tags track_tags(const CueSheet *sheet, const CueSheetTrack *track, int number, const Tags &file)
{
    Tags t = file;
    if (sheet) {
        t.album = !sheet->title.empty() ? sheet->title : file.album;
        t.title = track ? track->title : "";
        const std::string &performer = track && !track->performer.empty() ? track->performer : sheet->performer;
        t.artist = !performer.empty() ? performer : file.artist;
        // "1997-05-01" gives 1997, as atoi stops at the dash. Nine characters at most keep a long
        // run of digits within an int.
        if (!sheet->date.empty())
            t.year = std::atoi(sheet->date.substr(0, 9).c_str());
        if (!sheet->genre.empty())
            t.genre = sheet->genre;
        if (!sheet->comment.empty())
            t.comment = sheet->comment;
    } else {
        t.title.clear(); // the file's title is the album's
    }
    t.track = number;
    return t;
}

// Null without a sheet, or for a number the sheet does not list, as can happen with the hidden
// audio numbered 0. Callers must accept null.
const CueSheetTrack *sheet_track(const CueSheet *sheet, int number)
{
    if (!sheet)
        return nullptr;
    for (const CueSheetTrack &t : sheet->tracks)
        if (t.number == number)
            return &t;
    return nullptr;
}

// The sheet a FLAC file stores: its CUESHEET comment (which carries titles), else its CUESHEET
// block. 0, or 1 with a reason; -1 when it holds neither.
int stored_sheet(const Metadata &m, const std::string &encoding, std::optional<CueSheet> &sheet, std::string &reason)
{
    // The first CUESHEET comment decides. If it cannot be parsed the result is a failure, even
    // when the file also has a cue sheet block to fall back on.
    for (const std::string &c : m.comments) {
        if (c.size() < 9 || upper_ascii(c.substr(0, 9)) != "CUESHEET=")
            continue;
        CueSheet parsed;
        if (!parse_cue_sheet(c.substr(9), encoding, "--cue-encoding", parsed, reason)) {
            reason = "its CUESHEET comment, " + reason;
            return 1;
        }
        // Data files do not count: the sheet is stored in one FLAC file, so it can describe one
        // audio file at most.
        const size_t audio = static_cast<size_t>(
            std::count_if(parsed.files.begin(), parsed.files.end(), [](const CueSheetFile &f) { return !f.data(); }));
        if (audio > 1) {
            reason = "its CUESHEET comment names several files";
            return 1;
        }
        sheet = std::move(parsed);
        return 0;
    }
    // A result of 0 with sheet left unset tells the caller to use the block.
    return m.cuesheet ? 0 : -1;
}

// The tracks of the sheet (or block) over the disc's files; false with a reason.
bool track_spans(const CueSheet *sheet, const Metadata &first, const Disc &disc, const std::vector<std::string> &inputs, Gaps gaps,
                 std::vector<TrackSpan> &spans, std::vector<size_t> &file_of_line, std::vector<std::string> &notes,
                 std::string &reason)
{
    // The block is there to dereference: album_plan arrives without a sheet only after
    // stored_sheet returned 0 and left its sheet unset, which it does just when the file has a cue
    // sheet block.
    if (!sheet) {
        file_of_line = {0};
        return plan_block_tracks(*first.cuesheet, {disc.length(0), disc.layout.sample_rate, false, ""}, gaps, spans, notes,
                                 reason);
    }
    std::vector<AudioLength> lengths;
    size_t audio = 0;
    for (const CueSheetFile &f : sheet->files) {
        // One entry for each FILE line, giving the index of its audio file. A data line gets the
        // index of the next audio file: audio, data, audio gives 0, 1, 1. Whoever looks a file up
        // here must therefore pass over data lines, as stem_for does.
        file_of_line.push_back(audio);
        if (f.data()) {
            lengths.push_back({-1, 0, true, ""});
            continue;
        }
        lengths.push_back({disc.length(audio), disc.layout.sample_rate, false, ""});
        // Audio named on the command line for it, under another name: messages say which.
        if (audio < inputs.size() && std::filesystem::path(inputs[audio]).filename() != std::filesystem::path(f.name).filename())
            lengths.back().read = inputs[audio];
        audio++;
    }
    return plan_tracks(*sheet, lengths, gaps, spans, notes, reason);
}

// What the command line asks and the sheet cannot give: a usage error for one album; in a batch
// of them, that album's failure.
// What a track's own fields are: from the sheet's track, or the stored block's number and ISRC.
TrackFields track_fields(const CueSheet *sheet, const CueSheetTrack *t, const CueSheetBlock *block, int number, int total)
{
    TrackFields f{number, total, "", "", "", ""};
    if (sheet && t) {
        f.title = t->title;
        f.performer = t->performer;
        f.songwriter = t->songwriter;
        f.isrc = t->isrc;
    } else if (!sheet && block) {
        for (const CueTrack &b : block->tracks)
            if (b.number == number)
                f.isrc = b.isrc;
    }
    return f;
}

// The stem {stem} names a track by: its file's, or for standard input the sheet's FILE line's.
std::string stem_for(const Job &job, const CueSheet *sheet, const std::vector<size_t> &file_of_line, size_t file)
{
    if (!is_standard_input(job.inputs[file]) || !sheet)
        return stem_of(job.inputs[file]);
    for (size_t line = 0; line < file_of_line.size(); line++)
        if (file_of_line[line] == file && !sheet->files[line].data())
            return stem_of(sheet->files[line].name);
    return stem_of(job.inputs[file]);
}

// Where a file without a sheet goes: the job's output, or what --name makes of its tags there.
OutputTarget whole_output(const Job &job, const Album &album, const Disc &disc, const ConvertSettings &s)
{
    // Without a template, or when the output is no file, the job's output stands. A template
    // replaces the file name alone and the folder is kept.
    if (album.name.empty() || job.output.kind != OutputTarget::Kind::file)
        return job.output;
    const Tags t = disc.files[0]->file.tags();
    NameFields f{two_digits(t.track), t.title, t.artist, t.album, t.year ? std::to_string(t.year) : "", t.genre,
                 stem_of(job.input())};
    const char *ext = container_extension(container_for(s.format, job.output));
    return OutputTarget::file(folder_of(job.output.path) + "/" + apply_template(album.name, f, ext));
}

// The same complaint ends a lone album as a usage error, but in a batch it counts as the failure
// of that one album, with status 1.
PlanFailure cannot_give(const Album &album, const std::string &about, const std::string &reason)
{
    return {album.several ? 1 : EXIT_USAGE, about, {album.several ? ErrorClass::format : ErrorClass::output, reason,
                                                   Shortage::none, std::nullopt}};
}

} // namespace

bool TrackList::selects(int n) const
{
    // The numbers listed singly or in closed ranges, and everything from the start of an open
    // range on.
    return all() || numbers.count(n) > 0 || (from && n >= *from);
}

// "2,5-7,9-" gives the numbers 2, 5, 6 and 7, and from = 9. An empty list is no error and leaves
// out as it was constructed.
bool parse_track_list(const std::string &list, TrackList &out, std::string &reason)
{
    out = TrackList{};
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        const size_t dash = item.find('-');
        char *end = nullptr;
        const long a = std::strtol(item.c_str(), &end, 10);
        long b = a;
        // The first number must end at the end of the item or exactly at its first dash. This
        // refuses "-3": strtol takes the sign as part of the number and stops after the 3, while
        // the dash is at position 0.
        bool ok = !item.empty() && end != item.c_str() && (dash == std::string::npos ? *end == '\0' : end == item.c_str() + dash);
        const bool open = ok && dash != std::string::npos && dash + 1 == item.size(); // "5-": from 5 on
        if (ok && dash != std::string::npos && !open) {
            b = std::strtol(item.c_str() + dash + 1, &end, 10);
            ok = *end == '\0' && b >= a;
        }
        // For an open range b equals a, so its start is held to 99 too. The bound also keeps the
        // loop below short and the casts to int exact.
        if (!ok || a < 0 || b > 99) {
            reason = "--tracks takes track numbers such as 2, 2,5-7 or 5- (0 to 99), not '" + list + "'";
            return false;
        }
        if (open) {
            // Of several open ranges the lowest start wins, as it covers the others: "5-,3-" gives
            // 3.
            out.from = out.from ? std::min<int>(*out.from, static_cast<int>(a)) : static_cast<int>(a);
            continue;
        }
        for (long n = a; n <= b; n++)
            out.numbers.insert(static_cast<int>(n));
    }
    return true;
}

bool album_plan(const Job &job, const Album &album, const Disc &disc, const ConvertSettings &s, Plan &plan,
                PlanFailure &failure)
{
    const Metadata &first = disc.files[0]->metadata;
    std::optional<CueSheet> stored;
    // Points into the shared album or into stored above, which has to live as long as this pointer
    // is used.
    const CueSheet *sheet = album.sheet.get();
    const std::string sheet_name = album.sheet ? album.sheet_name : job.input();
    if (!sheet) {
        const int found = stored_sheet(first, album.encoding, stored, failure.why.message);
        // A file without a sheet is converted whole only when no tracks were asked for; with a
        // track list the missing sheet is an error.
        if (found < 0 && album.whole_without_sheet && album.tracks.empty()) {
            Job whole = job; // a disc of one track, the first and the last
            whole.disc_first = whole.disc_last = true;
            return whole_plan(whole, disc, s, whole_output(job, album, disc, s), plan, failure);
        }
        if (found != 0) {
            failure.about = job.input();
            failure.why.kind = ErrorClass::format;
            if (found < 0)
                failure.why.message = "it holds no cue sheet (no CUESHEET comment or block)";
            return false;
        }
        // Still null after this when the file has just a cue sheet block; the calls below take
        // null to mean that.
        if (stored)
            sheet = &*stored;
    }
    if (sheet)
        for (const std::string &w : sheet->warnings)
            plan.said.emplace_back(sheet_name, "warning: " + w);

    std::vector<TrackSpan> spans;
    std::vector<size_t> file_of_line;
    std::vector<std::string> notes;
    if (!track_spans(sheet, first, disc, job.inputs, album.gaps, spans, file_of_line, notes, failure.why.message)) {
        failure.about = sheet_name;
        failure.why.kind = ErrorClass::format;
        return false;
    }
    for (const std::string &n : notes)
        plan.said.emplace_back(sheet_name, n);

    TrackList wanted;
    std::string reason;
    if (!parse_track_list(album.tracks, wanted, reason)) {
        failure = cannot_give(album, sheet_name, reason);
        return false;
    }
    // Each number of a closed range has to exist, so 1-20 is refused on a sheet of twelve tracks.
    for (int n : wanted.numbers)
        if (std::none_of(spans.begin(), spans.end(), [n](const TrackSpan &t) { return t.number == n; })) {
            failure = cannot_give(album, sheet_name, n == 0 ? "there is no track 0: no audio comes before track 1"
                                                            : "the sheet has no track " + std::to_string(n));
            return false;
        }
    // An open range has no stated end, so one track at or after its start is enough.
    if (wanted.from && std::none_of(spans.begin(), spans.end(), [&](const TrackSpan &t) { return t.number >= *wanted.from; })) {
        failure = cannot_give(album, sheet_name, "the sheet has no track " + std::to_string(*wanted.from) + " or after it");
        return false;
    }
    auto selected = [&](int n) { return wanted.selects(n); };
    const bool one_output = album.one_output.kind != OutputTarget::Kind::nothing;
    if (one_output) {
        const auto count = std::count_if(spans.begin(), spans.end(), [&](const TrackSpan &t) { return selected(t.number); });
        if (count != 1) {
            failure = cannot_give(album, sheet_name, "-o takes one track, and " + std::to_string(count) +
                                                         " are selected: use -d DIR or --tracks N");
            return false;
        }
    }

    // The disc's stated end; -1 when a file does not state its length.
    const size_t last = disc.files.size() - 1;
    const int64_t disc_end = disc.offsets[last] && disc.length(last) >= 0 ? *disc.offsets[last] + disc.length(last) : -1;
    // The empty file name leaves the container to the format setting, since the track names are
    // not made yet and need this extension first.
    const char *ext = container_extension(container_for(s.format, OutputTarget::file("")));
    const bool encodes = container_encodes(container_for(s.format, one_output ? album.one_output : OutputTarget::file("")));
    // Counts the whole sheet, not the selection: track 3 of 12 says 12 even when it is the one
    // track written. Hidden audio, numbered 0, is left out.
    const int total = static_cast<int>(std::count_if(spans.begin(), spans.end(), [](const TrackSpan &t) { return t.number > 0; }));
    // The disc's first and last tracks, whoever is selected: AccurateRip leaves their ends out.
    int first_number = INT32_MAX, last_number = 0;
    for (const TrackSpan &t : spans)
        if (t.number > 0) {
            first_number = std::min(first_number, t.number);
            last_number = std::max(last_number, t.number);
        }
    std::vector<std::optional<std::vector<PictureData>>> pictures(disc.files.size()); // read once a file, when carried
    std::set<std::string> names;
    std::vector<Job> clash_check;
    for (const TrackSpan &span : spans) {
        if (!selected(span.number))
            continue;
        const size_t file = disc.file_at(span.first); // where its audio begins, a pregap in the file before too
        const CueSheetTrack *ct = sheet_track(sheet, span.number);
        Pair p;
        p.span = {span.first, span.end};
        p.track = span.number;
        p.file = file;
        p.place = {span.number == first_number, span.number == last_number};
        // Hidden audio asked for, or going to a stream, is written whatever it holds.
        p.drop_if_silent = span.drop_if_silent && !wanted.numbers.count(0) &&
                           (one_output ? album.one_output.kind == OutputTarget::Kind::file : true);
        p.tags = track_tags(sheet, ct, span.number, disc.files[file]->file.tags());
        if (encodes) {
            const OpenInput &in = *disc.files[file];
            // The optional tells "not read yet" from "read, and no pictures found", so a file
            // without pictures is not searched again for each track.
            if (s.tags && !pictures[file])
                pictures[file] = read_pictures(in.source.path());
            p.carried = carried_of(in.metadata, s.tags ? *pictures[file] : std::vector<PictureData>{}, s.tags);
            // The whole file's fields go before the track's own are set; in the other order the
            // removal could take the new ones as well.
            drop_whole_file_fields(p.carried);
            if (s.tags)
                set_track_fields(p.carried, sheet, track_fields(sheet, ct, first.cuesheet ? &*first.cuesheet : nullptr, span.number, total));
        }
        // The number of samples the track should have. A last track without an end, starting at
        // 8000 on a disc that ends at 10000, expects 2000. If the disc's end is unknown too,
        // nothing is expected.
        if (span.end)
            p.expected = *span.end - span.first;
        else if (disc_end >= 0)
            p.expected = disc_end - span.first;
        if (one_output) {
            p.output = album.one_output;
        } else if (!album.dir.empty()) {
            const Tags &t = p.tags;
            // The title comes straight from the sheet, not from the tags, and so is empty for a
            // track the sheet does not list. A date in the sheet is used in full, where the tags
            // hold just a year.
            NameFields f{two_digits(span.number), ct ? ct->title : "", t.artist, t.album,
                         sheet && !sheet->date.empty() ? sheet->date : t.year ? std::to_string(t.year) : "", t.genre,
                         stem_for(job, sheet, file_of_line, file)};
            const std::string name = album.name.empty() ? track_file_name(f, ext) : apply_template(album.name, f, ext);
            p.output = OutputTarget::file(album.dir + "/" + name);
        }
        // With neither a single output nor a folder nothing is written, and messages name the
        // input instead.
        p.shown = p.output.kind == OutputTarget::Kind::nothing ? shown(job.inputs[file]) : shown_output(p.output);
        // A template without the track number can give two tracks the same name, such as two both
        // titled "Intro"; the second would replace the first.
        if (p.output.kind == OutputTarget::Kind::file && !names.insert(p.output.path).second) {
            failure = cannot_give(album, sheet_name, "two tracks would both be named " + p.shown);
            return false;
        }
        clash_check.push_back({job.inputs, p.output, nullptr, std::nullopt, false});
        plan.pairs.push_back(std::move(p));
    }
    // Runs once all the outputs are known. Unlike the failures above, a clash is a usage error in
    // a batch too.
    const std::string clash = find_clash(clash_check, s.stdout_fd);
    if (!clash.empty()) {
        failure = {EXIT_USAGE, sheet_name, {ErrorClass::output, clash, Shortage::none, std::nullopt}};
        return false;
    }
    plan.tracks = true;
    return true;
}

// Describes the tracks of a file's stored sheet without planning any output. It returns false when
// there is no sheet or it cannot be used; the reason is dropped and out is left as it was.
bool stored_tracks(const Metadata &m, int64_t total, int rate, std::vector<TrackDescription> &out)
{
    std::optional<CueSheet> sheet;
    std::string reason;
    if (stored_sheet(m, "", sheet, reason) != 0)
        return false;
    std::vector<TrackSpan> spans;
    std::vector<std::string> notes;
    bool ok = false;
    if (sheet) {
        std::vector<AudioLength> lengths;
        for (const CueSheetFile &f : sheet->files)
            lengths.push_back({f.data() ? -1 : total, rate, f.data(), ""});
        ok = plan_tracks(*sheet, lengths, Gaps::append, spans, notes, reason);
    } else {
        ok = plan_block_tracks(*m.cuesheet, {total, rate, false, ""}, Gaps::append, spans, notes, reason);
    }
    if (!ok)
        return false;
    out.clear();
    for (const TrackSpan &t : spans) {
        const CueSheetTrack *ct = sheet_track(sheet ? &*sheet : nullptr, t.number);
        // A last track without an end runs to total. When total is -1, for unknown, the end is
        // negative and the track gets no length.
        const int64_t end = t.end.value_or(total);
        out.push_back({t.number, ct ? ct->title : "", t.first, end >= 0 ? std::optional<int64_t>(end - t.first) : std::nullopt});
    }
    return true;
}

// Returns 0, 1 when the sheet or its audio cannot be used, or EXIT_USAGE for arguments that do not
// fit the sheet. about is set first, so it names the sheet in each of these cases.
int sheet_job(const SplitRequest &r, Job &job, std::string &about, std::string &reason)
{
    about = r.sheet == "-" ? "standard input" : r.sheet;
    std::string bytes;
    if (r.sheet == "-") {
        bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(r.sheet, std::ios::binary);
        if (!in) {
            reason = errno == ENOENT ? "not found" : std::strerror(errno); // as an audio file is said
            return 1;
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto sheet = std::make_shared<CueSheet>();
    if (!parse_cue_sheet(bytes, r.encoding, "--cue-encoding", *sheet, reason))
        return 1;
    std::vector<const CueSheetFile *> audio;
    // These point into the sheet's own list, so the sheet must not change until the inputs are
    // resolved.
    for (const CueSheetFile &f : sheet->files)
        if (!f.data())
            audio.push_back(&f);
    if (audio.empty()) {
        reason = "the sheet names no audio file";
        return 1;
    }
    if (!r.file.empty() && audio.size() > 1) {
        reason = "the sheet has " + std::to_string(audio.size()) + " FILE lines: a FILE argument stands for one";
        return EXIT_USAGE;
    }
    // A sheet read from standard input names files in the current folder.
    const std::string folder = r.sheet == "-" ? "." : folder_of(r.sheet);
    job = Job{};
    for (const CueSheetFile *f : audio) {
        std::string path = r.file;
        if (path.empty() && !resolve_audio(folder, *f, path, reason))
            return 1;
        // One input for each audio FILE line, in the sheet's order: track_spans pairs the two by
        // index.
        job.inputs.push_back(path);
    }
    auto album = std::make_shared<Album>();
    album->sheet = std::move(sheet);
    album->sheet_name = about;
    album->dir = r.dir;
    album->one_output = r.output.empty() ? OutputTarget::none() : OutputTarget::named(r.output);
    album->tracks = r.tracks;
    album->gaps = r.gaps;
    album->encoding = r.encoding;
    album->name = r.name;
    job.output = album->one_output;
    job.album = std::move(album);
    job.skip_complete = r.skip_existing;
    return 0;
}

// Makes one job for each input, whose sheet is looked for later, when the file is open. An input
// that already has an error gets its job too and carries the error as refusal.
int split_jobs(const std::vector<BatchInput> &inputs, const SplitRequest &r, const ConvertSettings &s,
               std::vector<Job> &jobs, std::string &reason)
{
    // Where relative differs from path, the input was found by walking a folder, and its
    // subfolders are repeated under the output folder.
    const bool walked = std::any_of(inputs.begin(), inputs.end(), [](const BatchInput &in) { return in.relative != in.path; });
    // Several albums, or a walk: each in a folder of its own, named after its file.
    const bool own_folders = r.several || inputs.size() > 1 || walked;
    const char *ext = container_extension(container_for(s.format, OutputTarget::file("")));
    std::vector<std::pair<std::string, std::string>> folders; // (folder, file)
    for (const BatchInput &in : inputs) {
        Job job;
        job.inputs = {in.path};
        job.refusal = in.error;
        job.skip_complete = r.skip_existing;
        auto album = std::make_shared<Album>();
        album->sheet_name = in.path;
        album->tracks = r.tracks;
        album->gaps = r.gaps;
        album->encoding = r.encoding;
        album->name = r.name;
        // Standard input has no name for a file converted whole.
        album->whole_without_sheet = !is_standard_input(in.path);
        album->several = own_folders;
        if (!r.output.empty()) {
            album->one_output = job.output = OutputTarget::named(r.output);
        } else if (!r.dir.empty()) {
            const std::string mirrored = walked ? std::filesystem::path(in.relative).parent_path().string() : "";
            const std::string base = r.dir + (mirrored.empty() ? "" : "/" + mirrored);
            // With r.dir "out" and a walked "a/b/disc.flac", the tracks go into "out/a/b/disc". If
            // it holds no sheet, the whole file goes beside that folder as "out/a/b/disc" plus the
            // extension.
            album->dir = own_folders ? base + "/" + safe_name_part(stem_of(in.path)) : base;
            job.output = OutputTarget::file(base + "/" + stem_of(in.path) + "." + ext);
            // Two files of one folder that differ in extension alone, such as disc.flac and
            // disc.oga, would share a folder and mix their tracks. An input with an error is not
            // held against the earlier ones.
            for (const auto &[folder, file] : folders)
                if (folder == album->dir && !in.error) {
                    reason = shown(in.path) + ": it would split into " + shown(album->dir) + " as " + shown(file) +
                             " does: give them folders of their own";
                    return EXIT_USAGE;
                }
            folders.emplace_back(album->dir, in.path);
        }
        job.album = std::move(album);
        jobs.push_back(std::move(job));
    }
    return 0;
}
