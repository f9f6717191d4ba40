// Albums into their tracks: each audio file is decoded once, in order or on several workers, and
// its PCM routed to one writer a track, opened as the track begins and finished as it ends. The
// outputs are put in place only when the album is done: the MD5 check of a whole stream decides
// for all of them, and damage keeps only the tracks completed before it.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "common/text.h"
#include "cue_tracks.h"
#include "decode/decode.h"
#include "jobs/jobs.h"
#include "names.h"
#include "pipeline.h"

namespace {

// Kept apart from 1 because split_albums treats them differently: while albums are being split,
// this code ends the whole run, whereas 1 is remembered and the next album still gets its turn.
constexpr int EXIT_USAGE = 2;

// One track to write.
struct TrackOut {
    // A half-open range of samples: first belongs to the track, end does not, so end - first is
    // its length. An unset end means the track runs to the end of the stream.
    TrackSpan span;
    Tags tags;
    OutputTarget output;
    std::string shown_name; // for messages
};

// The router and the finished writers are paired with pointers into tracks, so that vector must
// not grow or move once run_album has started on it.
struct Album {
    std::string name;               // the sheet, or the file holding it
    std::vector<std::string> audio; // one a FILE line
    std::vector<TrackOut> tracks;   // the selected ones, in the sheet's order
};

// Decoded PCM of one stretch of a file into the tracks that cover it, in order.
class TrackRouter final : public PcmSink {
public:
    // The tracks must follow each other without a gap, and first must be where the first one
    // begins: pos moves on only by the bytes received, so a hole between two tracks would shift
    // all that come after it. run_album cuts its runs to keep this.
    TrackRouter(std::vector<const TrackOut *> tracks, int64_t first, const PcmLayout &layout, int64_t total,
                const ConvertSettings &s, std::shared_ptr<SampleMd5> hash)
        : tracks(std::move(tracks)), pos(first), layout(layout), total(total), settings(s), hash(std::move(hash))
    {
    }

    // A null return tells the decoder to stop. It means either a failed output, with failed_ set,
    // or simply that no track is left, with failed_ still false; callers tell them apart through
    // failed().
    uint8_t *claim(size_t n) override
    {
        if (failed_)
            return nullptr;
        if (!writer && !open_next())
            return nullptr;
        // Straight into the track's room when the packet ends inside the track.
        const TrackOut &t = *tracks[at];
        // With 4-byte frames, a claim of 4096 bytes at pos 1000 reaches sample 2024. A track
        // ending at 2024 still takes it directly; one ending at 2000 does not, and the packet goes
        // through staging to be cut in advance().
        direct = !t.span.end || pos + static_cast<int64_t>(n) / layout.frame_bytes() <= *t.span.end;
        if (direct) {
            room = writer->claim(n);
            failed_ = room == nullptr;
            if (failed_)
                writer->finish(failure); // the writer's own reason
            return room;
        }
        // The buffer grows to the largest packet seen and is not shrunk, so that later packets
        // need no new memory.
        staging.resize(std::max(staging.size(), n));
        return room = staging.data();
    }

    void advance(size_t n) override
    {
        if (direct) {
            // The samples are looked at before the writer is told of them, while room is still the
            // stretch that was claimed.
            watch_silence(room, n);
            writer->advance(n);
            pos += static_cast<int64_t>(n) / layout.frame_bytes();
            // Ending the track right at its last sample leaves writer null, so the next claim
            // opens the following track instead of writing past the boundary.
            if (tracks[at]->span.end && pos == *tracks[at]->span.end)
                end_track();
            return;
        }
        // Cuts the staged packet at each track boundary. With 4-byte frames, pos 1000, 4096 bytes
        // and a track ending at 2000: left is 4000, so 4000 bytes go to this track, it ends, and
        // the next turn gives the last 96 bytes (24 samples) to the track after it. A packet may
        // span several short tracks this way.
        for (size_t done = 0; done < n && !failed_;) {
            // Past the last track this drops the rest of the packet without marking a failure;
            // when an output could not be opened, failed_ is already set.
            if (!writer && !open_next())
                return;
            const TrackOut &t = *tracks[at];
            const size_t left = t.span.end ? static_cast<size_t>((*t.span.end - pos) * layout.frame_bytes()) : n - done;
            const size_t take = std::min(left, n - done);
            uint8_t *dst = writer->claim(take);
            if (!dst) {
                failed_ = true;
                writer->finish(failure);
                return;
            }
            std::memcpy(dst, room + done, take);
            watch_silence(dst, take);
            writer->advance(take);
            done += take;
            pos += static_cast<int64_t>(take) / layout.frame_bytes();
            if (t.span.end && pos == *t.span.end)
                end_track();
        }
    }

    // After decoding: the track still open ends with the stream when it runs to its end, else it
    // is incomplete and dropped. Returns the finished writers, in order.
    std::vector<std::pair<const TrackOut *, std::unique_ptr<PcmWriter>>> close(bool clean_end)
    {
        // Ending the track here may itself fail, since finish() is called, so failed() has to be
        // asked again after close(). A track with a stated end still open at this point was cut
        // short and is not ended.
        if (writer && clean_end && !tracks[at]->span.end)
            end_track();
        writer.reset();
        // The list is moved out, so close() is for one call, after the last advance().
        return std::move(done_tracks);
    }

    bool failed() const { return failed_; }
    // Every track of the stretch written (a silent track 00 counts as done).
    bool all_done() const { return at >= tracks.size(); }
    const std::string &reason() const { return failure; }
    // The track decoding was in, when it stopped.
    const TrackOut *current() const { return at < tracks.size() ? tracks[at] : nullptr; }
    int64_t position() const { return pos; }

private:
    // Opens the output of tracks[at]. False has two meanings: no track left (failed_ unchanged) or
    // an output that could not be opened (failed_ set, the reason in failure).
    bool open_next()
    {
        if (at >= tracks.size())
            return false; // past the last track: the rest of the stretch is not wanted
        const TrackOut &t = *tracks[at];
        const int64_t end = t.span.end.value_or(total);
        // The size of the track's PCM when it can be known: samples 44100 to 88200 in 4-byte
        // frames make 176400 bytes. A track that runs to the end of a stream of unknown length has
        // end -1 and gets no size.
        const std::optional<uint64_t> bytes =
            end >= 0 ? std::optional<uint64_t>((end - t.span.first) * layout.frame_bytes()) : std::nullopt;
        // Each writer of the run is given the same hash, so one digest runs on across the track
        // boundaries; the router itself does not feed it.
        WriterSettings ws{settings.force, settings.stdout_fd, std::nullopt, hash, nullptr};
        writer = PcmWriter::open(t.output, container_for(settings.format, t.output), layout,
                                 settings.tags ? t.tags : Tags{}, bytes, ws, failure);
        failed_ = writer == nullptr;
        // Each track starts out presumed silent, and watch_silence takes that back at its first
        // sample that is not; without the reset, a track would inherit the verdict on the one
        // before.
        silent = true;
        return !failed_;
    }

    // Once a sound is found the answer stays no for the rest of the track, and the scan is
    // skipped. Tracks that are kept even when silent are not scanned at all.
    void watch_silence(const uint8_t *data, size_t n)
    {
        if (!silent || !tracks[at]->span.drop_if_silent)
            return;
        const uint8_t zero = layout.bits_per_sample == 8 ? 0x80 : 0; // 8-bit samples are unsigned
        silent = std::all_of(data, data + n, [zero](uint8_t b) { return b == zero; });
    }

    // Finishes the current writer and sets it aside in done_tracks; nothing is published yet,
    // since a later MD5 mismatch must still be able to discard it. at moves on in each case, which
    // is how all_done() comes to count a dropped silent track.
    void end_track()
    {
        std::string why;
        if (!writer->finish(why)) {
            failed_ = true;
            failure = why;
        } else if (!(tracks[at]->span.drop_if_silent && silent)) {
            done_tracks.emplace_back(tracks[at], std::move(writer));
        }
        writer.reset(); // a silent track 00 goes, with its temporary
        at++;
    }

    std::vector<const TrackOut *> tracks;
    size_t at = 0;     // the track being written
    int64_t pos;       // the stream's sample that comes next
    PcmLayout layout;
    int64_t total;     // the file's stated total, or -1
    // Held by reference: the settings must outlive the router.
    const ConvertSettings &settings;
    std::shared_ptr<SampleMd5> hash;
    // Null between tracks, which is the sign for claim() and advance() to open the next one.
    std::unique_ptr<PcmWriter> writer;
    std::vector<uint8_t> staging;
    uint8_t *room = nullptr;
    // Set by claim() and read by the advance() that follows: whether room belongs to the writer or
    // is staging. The two calls must therefore come in pairs.
    bool direct = false;
    bool silent = true;
    bool failed_ = false;
    std::string failure;
    std::vector<std::pair<const TrackOut *, std::unique_ptr<PcmWriter>>> done_tracks;
};

std::string two_digits(int n)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

// "a/b.flac" gives "a", "/b.flac" gives "/", and a bare "b.flac" gives ".", so the result can
// always be followed by a slash and a name.
std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// "a/b.c.flac" gives "b.c": only the last extension goes. A name whose only dot comes first, such
// as ".flac", is kept whole, so that a name that has characters does not end up empty.
std::string stem_of(const std::string &path)
{
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const size_t dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

std::string upper_ascii(std::string s)
{
    // The cast to unsigned char is needed: toupper is undefined for the negative values that bytes
    // above 127 have where char is signed.
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool exists(const std::string &path)
{
    struct stat st;
    // stat follows symbolic links, so a dangling link counts as absent, as does a path that cannot
    // be looked up for any other reason. A folder counts as present.
    return stat(path.c_str(), &st) == 0;
}

// The audio file a FILE line names: beside the sheet, or with the same stem and .flac (any case).
bool resolve_audio(const std::string &sheet, const CueSheetFile &f, std::string &path, std::string &reason)
{
    const std::string dir = folder_of(sheet);
    path = f.name.starts_with('/') ? f.name : dir + "/" + f.name;
    if (exists(path))
        return true;
    const std::string stem = stem_of(f.name);
    // A name with a folder of its own is looked for there: for a sheet in /m, "CD1/disc.wav" is
    // tried as /m/CD1/disc.flac, and "disc.wav" as /m/disc.flac. This serves sheets written for a
    // WAV that has since been compressed.
    const std::string folder = f.name.find('/') == std::string::npos ? dir : folder_of(path);
    for (const char *ext : {".flac", ".FLAC", ".Flac"}) {
        const std::string other = folder + "/" + stem + ext;
        if (exists(other)) {
            path = other;
            return true;
        }
    }
    reason = "line " + std::to_string(f.line) + ": the audio file " + shown(f.name) + " is not there";
    return false;
}

// --tracks LIST as numbers; empty set: all. False with a reason when malformed.
bool parse_track_list(const std::string &list, std::set<int> &out, std::string &reason)
{
    std::stringstream in(list);
    // "2,5-7" gives 2, 5, 6 and 7; the set takes care of repeats and order. An empty list has no
    // items and leaves out empty, which select_tracks reads as all tracks.
    for (std::string item; std::getline(in, item, ',');) {
        const size_t dash = item.find('-');
        char *end = nullptr;
        const long a = std::strtol(item.c_str(), &end, 10);
        long b = a;
        // The first number must stop exactly at the dash, or at the end when there is none. That
        // refuses "3x", and also "-3", whose dash is at 0 while the number ends at 2.
        bool ok = !item.empty() && end != item.c_str() && (dash == std::string::npos ? *end == '\0' : end == item.c_str() + dash);
        if (ok && dash != std::string::npos) {
            b = std::strtol(item.c_str() + dash + 1, &end, 10);
            // "5-" is refused by the size test, since strtol would read the nothing after the dash
            // as 0 without complaint; "7-5" is refused by b >= a.
            ok = *end == '\0' && dash + 1 < item.size() && b >= a;
        }
        // As b is at least a, these two tests bound the whole range before the loop below fills
        // the set.
        if (!ok || a < 0 || b > 99) {
            reason = "--tracks takes track numbers such as 2 or 2,5-7 (0 to 99), not '" + list + "'";
            return false;
        }
        for (long n = a; n <= b; n++)
            out.insert(static_cast<int>(n));
    }
    return true;
}

Tags track_tags(const CueSheet *sheet, const CueSheetTrack *track, int number, const Tags &file)
{
    // Starts from the file's tags and lets the sheet override them where it has something to say,
    // so fields the sheet leaves empty keep the file's value. The title is the exception: without
    // one in the sheet it is emptied.
    Tags t = file;
    if (sheet) {
        t.album = !sheet->title.empty() ? sheet->title : file.album;
        t.title = track ? track->title : "";
        const std::string &performer = track && !track->performer.empty() ? track->performer : sheet->performer;
        t.artist = !performer.empty() ? performer : file.artist;
        // atoi stops at the first character that is no digit, so "1997-05-20" gives 1997. The cut
        // to nine characters keeps a long run of digits within an int.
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

// What an album's files and tracks are, before anything is decoded.
struct Plan {
    std::optional<CueSheet> sheet; // from a .cue or a CUESHEET comment; unset: a CUESHEET block
    // audio, lengths and file_tags share one index, the file number that each span carries.
    std::vector<std::string> audio;
    std::vector<AudioLength> lengths;
    std::vector<Tags> file_tags;
    std::vector<TrackSpan> spans;
};

bool length_of(const std::string &path, AudioLength &length, Tags &tags, Metadata *metadata, std::string &reason)
{
    OpenInput in;
    if (!open_input(path, in, reason))
        return false;
    length = {in.file.format().total_samples, in.file.format().sample_rate};
    tags = in.file.tags();
    if (metadata)
        *metadata = in.metadata;
    return true;
}

// An album by a .cue file; code 2 or 1 with a reason when it cannot be had.
int plan_from_sheet(const SplitRequest &r, Plan &p, std::string &reason)
{
    std::ifstream in(r.sheet, std::ios::binary);
    if (!in) {
        reason = std::strerror(errno);
        return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    CueSheet sheet;
    if (!parse_cue_sheet(bytes, r.encoding, "--cue-encoding", sheet, reason))
        return 1;
    // A FILE argument replaces the name in the sheet, which makes sense only when there is one to
    // replace; with several, all of them would point at the same audio.
    if (!r.files.empty() && sheet.files.size() > 1) {
        reason = "the sheet has " + std::to_string(sheet.files.size()) + " FILE lines: a FILE argument stands for one";
        return EXIT_USAGE;
    }
    for (const CueSheetFile &f : sheet.files) {
        std::string path = r.files.empty() ? "" : r.files[0];
        if (path.empty() && !resolve_audio(r.sheet, f, path, reason))
            return 1;
        // Pushed in the order of the sheet's FILE lines, because the file number in a span is used
        // as an index into this list.
        p.audio.push_back(path);
    }
    p.sheet = std::move(sheet);
    return 0;
}

// An album stored in a FLAC file: its CUESHEET comment, else its CUESHEET block.
int plan_from_file(const std::string &file, const Metadata &m, const SplitRequest &r, Plan &p, std::string &reason)
{
    // The first CUESHEET comment decides: if it is malformed the album fails with its reason, and
    // the block is not tried in its place.
    for (const std::string &c : m.comments) {
        if (c.size() < 9 || upper_ascii(c.substr(0, 9)) != "CUESHEET=")
            continue;
        CueSheet sheet;
        if (!parse_cue_sheet(c.substr(9), r.encoding, "--cue-encoding", sheet, reason)) {
            reason = "its CUESHEET comment, " + reason;
            return 1;
        }
        if (sheet.files.size() > 1) {
            reason = "its CUESHEET comment names several files";
            return 1;
        }
        p.sheet = std::move(sheet);
        // The name on the sheet's FILE line is not looked up: the audio is the file that holds the
        // comment.
        p.audio = {file};
        return 0;
    }
    if (!m.cuesheet) {
        reason = "it holds no cue sheet (no CUESHEET comment or block)";
        return 1;
    }
    // p.sheet stays unset, which is what later sends plan_spans to the block. The test above is
    // what lets it use stored.cuesheet without checking it.
    p.audio = {file};
    return 0;
}

} // namespace

namespace {

// The spans of p's tracks, its files' lengths read; 1 with a reason when the split is impossible.
int plan_spans(Plan &p, const Metadata &stored, Gaps gaps, std::string &reason)
{
    p.lengths.resize(p.audio.size());
    p.file_tags.resize(p.audio.size());
    for (size_t i = 0; i < p.audio.size(); i++)
        if (!length_of(p.audio[i], p.lengths[i], p.file_tags[i], nullptr, reason)) {
            reason = shown(p.audio[i]) + ": " + reason;
            return 1;
        }
    // stored is used only when there is no sheet. A block describes the one file that holds it,
    // hence the single length.
    const bool ok = p.sheet ? plan_tracks(*p.sheet, p.lengths, gaps, p.spans, reason)
                            : plan_block_tracks(*stored.cuesheet, p.lengths[0], gaps, p.spans, reason);
    return ok ? 0 : 1;
}

const CueSheetTrack *sheet_track(const Plan &p, int number)
{
    // Null is a normal answer, for an album planned from a block or a number the sheet does not
    // list, and callers then use an empty title. Otherwise the pointer is into p and lives as long
    // as it.
    if (!p.sheet)
        return nullptr;
    for (const CueSheetTrack &t : p.sheet->tracks)
        if (t.number == number)
            return &t;
    return nullptr;
}

// The tracks asked for, named and tagged, into album; 2 or 1 with a reason.
int select_tracks(const Plan &p, const SplitRequest &r, const std::string &dir, const ConvertSettings &s, Album &album,
                  std::string &reason)
{
    std::set<int> wanted;
    if (!parse_track_list(r.tracks, wanted, reason))
        return EXIT_USAGE;
    // Each number asked for must exist: 2-9 on a disc of eight tracks is refused, not shortened.
    for (int n : wanted)
        if (std::none_of(p.spans.begin(), p.spans.end(), [n](const TrackSpan &t) { return t.number == n; })) {
            reason = n == 0 ? "there is no track 0: no audio comes before track 1"
                            : "the sheet has no track " + std::to_string(n);
            return EXIT_USAGE;
        }
    const char *ext = container_extension(container_for(s.format, OutputTarget{OutputTarget::Kind::file, ""}));
    if (!r.output.empty()) {
        const size_t selected = static_cast<size_t>(std::count_if(p.spans.begin(), p.spans.end(), [&](const TrackSpan &t) {
            return wanted.empty() || wanted.count(t.number) > 0;
        }));
        if (selected != 1) {
            reason = "-o takes one track, and " + std::to_string(selected) + " are selected: use -d DIR or --tracks N";
            return EXIT_USAGE;
        }
    }
    std::set<std::string> names;
    for (const TrackSpan &span : p.spans) {
        if (!wanted.empty() && !wanted.count(span.number))
            continue;
        const CueSheetTrack *ct = sheet_track(p, span.number);
        TrackOut t;
        t.span = span;
        t.tags = track_tags(p.sheet ? &*p.sheet : nullptr, ct, span.number, p.file_tags[span.file]);
        // The sheet's date goes into the name whole ("1997-05-20") although the tag holds the year
        // alone; without one the year tag is used, and a year of 0 counts as none.
        NameFields f{two_digits(span.number), ct ? ct->title : "", t.tags.artist, t.tags.album,
                     p.sheet && !p.sheet->date.empty() ? p.sheet->date : t.tags.year ? std::to_string(t.tags.year) : "",
                     t.tags.genre, stem_of(p.audio[span.file])};
        const std::string name = r.name.empty() ? track_file_name(f, ext) : apply_template(r.name, f, ext);
        t.output = r.output.empty() ? OutputTarget{OutputTarget::Kind::file, dir + "/" + name} : OutputTarget::named(r.output);
        t.shown_name = t.output.kind == OutputTarget::Kind::file ? shown(t.output.path) : "standard output";
        // Two tracks with the same title can come out with the same name under a template that
        // leaves out the number; the second would replace the first.
        if (!names.insert(t.output.path).second) {
            reason = "two tracks would both be named " + t.shown_name;
            return EXIT_USAGE;
        }
        // Checked for each selected track before any decoding, so an album is refused at the start
        // and not after its audio has been decoded.
        if (t.output.kind == OutputTarget::Kind::file && !s.force && exists(t.output.path)) {
            reason = t.shown_name + " exists (use -f to replace it)";
            return 1;
        }
        album.tracks.push_back(std::move(t));
    }
    album.audio = p.audio;
    return 0;
}

std::string numbers(const std::vector<const TrackOut *> &tracks)
{
    std::string out;
    for (const TrackOut *t : tracks)
        out += (out.empty() ? "" : ", ") + two_digits(t->span.number);
    return out.empty() ? "none" : out;
}

using Finished = std::vector<std::pair<const TrackOut *, std::unique_ptr<PcmWriter>>>;

// Decodes the stretch of in that the tracks cover, one after the other, into their writers.
// Returns false after saying why when the album cannot go on.
bool decode_run(OpenInput &in, const std::string &path, std::vector<const TrackOut *> run, const ConvertSettings &s,
                int workers, Finished &finished, bool &mismatch, const Say &say)
{
    const StreamFormat &f = in.file.format();
    const PcmLayout layout{f.sample_rate, f.channels, f.bits_per_sample, in.metadata.channel_mask};
    // run is never empty and its tracks touch, so its first start and last end describe all of it.
    const Span span{run.front()->span.first, run.back()->span.end};
    // Tracks that cover the whole stream decode all of it: its signature is checked.
    const bool whole = span.first == 0 && !span.end && s.verify && in.metadata.md5;
    auto hash = whole ? std::make_shared<SampleMd5>(f.bits_per_sample) : nullptr;
    TrackRouter router(run, span.first, layout, f.total_samples, s, hash);
    const std::vector<Segment> plan = plan_segments(in.file, span, workers, in.source.bytes());
    const DecodeResult r = decode_plan(in.file, in.source.path(), plan, workers, router);
    // When neither the span nor the stream states an end, stop is negative and the position proves
    // nothing. Otherwise a stream that ends early is caught here even if the decoder reported no
    // error: 990000 samples of a stated 1000000 is not clean.
    const int64_t stop = span.end.value_or(f.total_samples);
    bool clean = !r.decode_failed && !router.failed() && (stop < 0 || router.position() >= stop);
    // Asked before close(), which may end the open track and move on past it.
    const TrackOut *broken = router.current();
    Finished done = router.close(clean);
    clean = clean && router.all_done(); // a stream of unknown length may end inside a track
    const size_t kept = finished.size() + done.size();
    // Handed over even when the run is about to be reported as broken: tracks completed before the
    // damage are still published by run_album.
    for (auto &d : done)
        finished.push_back(std::move(d));
    // Comes before the test of clean, which a failed output makes false too, so that the message
    // gives the writer's reason and does not blame the stream.
    if (router.failed()) {
        say(broken ? broken->shown_name : shown(path), router.reason());
        return false;
    }
    if (!clean) {
        std::vector<const TrackOut *> lost(run.begin() + static_cast<long>(std::min(kept, run.size())), run.end());
        say(shown(path), std::string(r.decode_failed ? "decoding stopped at " : "the stream ends at ") +
                             seconds_text(static_cast<double>(router.position()) / f.sample_rate) +
                             " (sample " + std::to_string(router.position()) + ") in track " +
                             (broken ? two_digits(broken->span.number) : "?") + ": tracks " + numbers(lost) +
                             " are not written");
        return false;
    }
    if (hash && hash->digest() != *in.metadata.md5) {
        // Returning false alone would still let the finished tracks be published; this flag is
        // what makes run_album drop them, those of other files included.
        mismatch = true;
        say(shown(path), "MD5 mismatch: the decoded audio differs from the file's signature: no track is kept");
        return false;
    }
    return true;
}

int run_album(const Album &album, const ConvertSettings &s, int workers, const Say &say)
{
    Finished finished;
    bool mismatch = false, ok = true;
    for (size_t fi = 0; fi < album.audio.size() && ok; fi++) {
        std::vector<const TrackOut *> mine;
        for (const TrackOut &t : album.tracks)
            if (t.span.file == fi)
                mine.push_back(&t);
        // A file with none of the selected tracks is not even opened here.
        if (mine.empty())
            continue;
        OpenInput in;
        std::string reason;
        if (!open_input(album.audio[fi], in, reason)) {
            say(shown(album.audio[fi]), reason);
            ok = false;
            break;
        }
        // Runs of tracks that follow each other without a gap are decoded in one go.
        for (size_t k = 0; k < mine.size() && ok;) {
            size_t j = k + 1;
            // j ends up one past the last track of the run. With tracks 1, 2 and 4 selected, the
            // end of 2 is not the start of 4, so 1 and 2 are decoded together and 4 by itself. A
            // track without an end closes its run.
            while (j < mine.size() && mine[j - 1]->span.end && *mine[j - 1]->span.end == mine[j]->span.first)
                j++;
            ok = decode_run(in, album.audio[fi], {mine.begin() + static_cast<long>(k), mine.begin() + static_cast<long>(j)},
                            s, workers, finished, mismatch, say);
            k = j;
        }
    }
    // Returning destroys the writers in finished without publish() having been called on them.
    if (mismatch)
        return 1; // the damage cannot be placed: every output goes
    // Reached after a failure too, so that the tracks completed before it are kept. One that
    // cannot be put in place is reported and the others still are.
    for (auto &[track, writer] : finished) {
        std::string reason;
        if (!writer->publish(reason)) {
            say(track->shown_name, reason);
            ok = false;
        }
    }
    return ok ? 0 : 1;
}

} // namespace

// Works in two stages. First every album's cue sheet is found and parsed, and any error there
// returns before a single output is made. Then the albums are planned, checked and written one
// after the other, and the result is the highest code met.
int split_albums(const SplitRequest &r, const ConvertSettings &s, int workers, const Say &say)
{
    struct Entry {
        std::string name, dir;
        Plan plan;
        Metadata stored;
    };
    std::vector<Entry> albums;
    std::string reason;
    if (!r.sheet.empty()) {
        albums.push_back({r.sheet, r.dir, {}, {}});
        if (int code = plan_from_sheet(r, albums.back().plan, reason)) {
            say(shown(r.sheet), reason);
            return code;
        }
    } else {
        for (const std::string &file : r.files) {
            // Several albums: each in a folder of its own, named after its file.
            albums.push_back({file, r.files.size() > 1 ? r.dir + "/" + safe_name_part(stem_of(file)) : r.dir, {}, {}});
            // Compares with each folder given out so far: a/x.flac and b/x.flac would both go to x
            // under the same directory, and their tracks would mix.
            for (size_t k = 0; k + 1 < albums.size(); k++)
                if (albums[k].dir == albums.back().dir) {
                    say(shown(file), "it would split into " + shown(albums.back().dir) + " as " + shown(albums[k].name) +
                                         " does: give them folders of their own");
                    return EXIT_USAGE;
                }
            AudioLength length;
            Tags tags;
            // The order matters: length_of fills stored, which plan_from_file then reads. The
            // length and tags are let go here, as plan_spans reads them again for each file of the
            // plan.
            if (!length_of(file, length, tags, &albums.back().stored, reason) ||
                plan_from_file(file, albums.back().stored, r, albums.back().plan, reason) != 0) {
                say(shown(file), reason);
                return 1;
            }
        }
    }
    int status = 0;
    for (Entry &e : albums) {
        for (const std::string &w : e.plan.sheet ? e.plan.sheet->warnings : std::vector<std::string>{})
            say(shown(e.name), "warning: " + w);
        Album album{e.name, {}, {}};
        int code = plan_spans(e.plan, e.stored, r.gaps, reason);
        if (code == 0)
            code = select_tracks(e.plan, r, e.dir, s, album, reason);
        if (code == 0) {
            std::vector<Job> pairs;
            for (const TrackOut &t : album.tracks)
                pairs.push_back({album.audio[t.span.file], t.output, ""});
            // find_clash works on jobs, so each track is put as one, from its audio file to its
            // output; an empty answer means no clash.
            if (!(reason = find_clash(pairs, s.stdout_fd)).empty())
                code = EXIT_USAGE;
        }
        if (code != 0) {
            say(shown(e.name), reason);
            // A usage error ends the run even with albums still to come; those before it have
            // already been written. Any other error costs only this album.
            if (code == EXIT_USAGE)
                return code;
            status = 1;
            continue;
        }
        for (const TrackOut &t : album.tracks)
            if (t.output.kind == OutputTarget::Kind::file) {
                std::error_code ec;
                // The error is not looked at here: a folder that could not be made shows when the
                // track's writer is opened.
                std::filesystem::create_directories(folder_of(t.output.path), ec);
            }
        status = std::max(status, run_album(album, s, workers, say));
    }
    return status;
}

// Lists the tracks a FLAC file's own metadata describes, by the same planning as a split but
// without opening or decoding anything: the caller supplies the length and rate. On false, out is
// left as it was and the reason is dropped.
bool stored_tracks(const Metadata &m, int64_t total, int rate, std::vector<StoredTrack> &out)
{
    Plan p;
    SplitRequest r;
    std::string reason;
    if (plan_from_file("", m, r, p, reason) != 0)
        return false;
    p.lengths = {{total, rate}};
    const bool ok = p.sheet ? plan_tracks(*p.sheet, p.lengths, Gaps::append, p.spans, reason)
                            : plan_block_tracks(*m.cuesheet, p.lengths[0], Gaps::append, p.spans, reason);
    if (!ok)
        return false;
    out.clear();
    for (const TrackSpan &t : p.spans) {
        const CueSheetTrack *ct = sheet_track(p, t.number);
        const int64_t end = t.end.value_or(total);
        // A last track in a stream of unknown length has a negative end and so gets no length;
        // otherwise a track from 1000 to 5000 is told as 4000 samples.
        out.push_back({t.number, ct ? ct->title : "", t.first, end >= 0 ? std::optional<int64_t>(end - t.first) : std::nullopt});
    }
    return true;
}
