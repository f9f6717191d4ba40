// A sheet is one continuous disc, as CDRWIN defined it: FILE only says where the data comes
// from. Tracks are cut on the timeline of the audio files end to end, so that a pregap lies in
// whichever file holds it and still goes where the gap mode says.
#include "cue_tracks.h"

#include <algorithm>

#include "names.h"

namespace {

std::string at_line(int line)
{
    return line > 0 ? "line " + std::to_string(line) + ": " : "";
}

std::string time_text(int64_t frames)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(frames / 75 / 60),
                  static_cast<long long>(frames / 75 % 60), static_cast<long long>(frames % 75));
    return text;
}

const CueSheetIndex *index_of(const CueSheetTrack &t, int number)
{
    for (const CueSheetIndex &i : t.indices)
        if (i.number == number)
            return &i;
    return nullptr;
}

bool is_audio(const CueSheetTrack &t)
{
    return t.type == "AUDIO";
}

// The sheet's files laid end to end: where each audio file begins on the disc.
class Timeline {
public:
    Timeline(const CueSheet &sheet, const std::vector<AudioLength> &files) : sheet(sheet), files(files)
    {
        std::optional<int64_t> at = 0;
        offsets.resize(files.size());
        for (size_t i = 0; i < files.size(); i++) {
            if (files[i].data)
                continue;
            if (rate == 0)
                rate = files[i].sample_rate;
            offsets[i] = at;
            if (at && files[i].total_samples >= 0)
                *at += files[i].total_samples;
            else
                at.reset();
        }
    }

    // The disc's sample of an index in an audio file; false with a reason when it has none.
    bool sample_of(const CueSheetIndex &i, int track, int64_t &out, std::string &reason) const
    {
        const AudioLength &f = files[i.file];
        if (!offsets[i.file]) {
            reason = at_line(i.time.line) + "the file before " + sheet.files[i.file].name +
                     " does not state its length: its tracks cannot be placed";
            return false;
        }
        const int64_t s = cd_frame_sample(i.time.frames, f.sample_rate);
        if (f.total_samples >= 0 && s >= f.total_samples) {
            reason = at_line(i.time.line) + "INDEX " + two_digits(i.number) + " of track " + std::to_string(track) +
                     " (" + time_text(i.time.frames) + ") is at or past the end of " +
                     (f.read.empty() ? sheet.files[i.file].name : f.read + " (the sheet's " + sheet.files[i.file].name + ")");
            return false;
        }
        out = *offsets[i.file] + s;
        return true;
    }

    // Where the audio before the data file f ends: where the next audio file begins, or the end
    // of the disc (unset: the end of the last stream).
    std::optional<int64_t> audio_end_before(size_t f) const
    {
        for (size_t i = f + 1; i < files.size(); i++)
            if (!files[i].data)
                return offsets[i];
        std::optional<int64_t> end = 0;
        for (size_t i = 0; i < files.size(); i++)
            if (!files[i].data) {
                if (!end || files[i].total_samples < 0)
                    return std::nullopt;
                *end += files[i].total_samples;
            }
        return end;
    }

    bool data_file(size_t f) const { return files[f].data; }

private:
    const CueSheet &sheet;
    const std::vector<AudioLength> &files;
    std::vector<std::optional<int64_t>> offsets;
    int rate = 0;
};

// Where track t begins, as the gap mode says (or, for a data track, where its data does), for
// the track before it to end there.
struct Boundary {
    std::optional<int64_t> at; // unset: at the end of the disc
    int64_t index01 = 0;       // an audio track's INDEX 01
};

bool boundary_of(const CueSheetTrack &t, const Timeline &disc, Gaps gaps, Boundary &b, std::string &reason)
{
    for (size_t k = 1; k < t.indices.size(); k++)
        if (t.indices[k].file == t.indices[k - 1].file && t.indices[k].time.frames < t.indices[k - 1].time.frames) {
            reason = at_line(t.indices[k].time.line) + "the time goes back (" + time_text(t.indices[k].time.frames) + ")";
            return false;
        }
    if (!is_audio(t)) {
        if (t.indices.empty()) {
            reason = at_line(t.line) + "track " + std::to_string(t.number) + " has no INDEX";
            return false;
        }
        const CueSheetIndex &first = t.indices.front();
        if (disc.data_file(first.file)) {
            b.at = disc.audio_end_before(first.file);
            return true;
        }
        int64_t s = 0;
        if (!disc.sample_of(first, t.number, s, reason))
            return false;
        b.at = s;
        return true;
    }
    const CueSheetIndex *one = index_of(t, 1);
    if (!one || disc.data_file(one->file)) {
        reason = at_line(t.line) + "track " + std::to_string(t.number) + (one ? "'s INDEX 01 is in a data file" : " has no INDEX 01");
        return false;
    }
    if (!disc.sample_of(*one, t.number, b.index01, reason))
        return false;
    b.at = b.index01;
    const CueSheetIndex *zero = index_of(t, 0);
    if (gaps == Gaps::prepend && zero && !disc.data_file(zero->file)) {
        int64_t s = 0;
        if (!disc.sample_of(*zero, t.number, s, reason))
            return false;
        b.at = s;
    }
    return true;
}

std::string data_note(const std::vector<std::string> &left_out)
{
    std::string list;
    for (const std::string &t : left_out)
        list += (list.empty() ? "" : ", ") + t;
    return (left_out.size() == 1 ? "data track " : "data tracks ") + list + " left out";
}

// Where one track of a sheet or block begins, for the cut: an audio track's start as the gap
// mode says and its INDEX 01; a data track's start alone.
struct Mark {
    int number = 0;
    bool audio = true;
    std::optional<int64_t> at; // unset: at the end of the disc
    int64_t index01 = 0;
    int line = 0;
    std::string type; // for the note of a data track
};

// The audio tracks, each to where the next track begins (a data track ends the audio before
// it), hidden audio before the first as track 00; data tracks named in a note. False with
// fault's reason when a track would not come after the one before.
template <typename Fault>
bool cut(const std::vector<Mark> &marks, std::vector<TrackSpan> &out, std::vector<std::string> &notes, std::string &reason,
         Fault fault)
{
    out.clear();
    std::vector<std::string> left_out;
    bool first = true;
    for (size_t k = 0; k < marks.size(); k++) {
        const Mark &m = marks[k];
        if (!m.audio) {
            left_out.push_back(two_digits(m.number) + " (" + m.type + ")");
            continue;
        }
        // Audio before the first track's INDEX 01 is track 00, whatever the gap mode.
        TrackSpan span{m.number, first ? m.index01 : *m.at, std::nullopt, false, m.line};
        if (first && span.first > 0)
            out.push_back({0, 0, span.first, true, m.line});
        first = false;
        if (k + 1 < marks.size()) {
            span.end = marks[k + 1].at;
            if (span.end && *span.end <= span.first) {
                reason = fault(marks[k + 1], m, *span.end < span.first);
                return false;
            }
        }
        out.push_back(span);
    }
    if (!left_out.empty())
        notes.push_back(data_note(left_out));
    return true;
}

} // namespace

int64_t cd_frame_sample(int64_t frames, int rate)
{
    return (frames * rate * 2 + 75) / 150;
}

bool plan_tracks(const CueSheet &sheet, const std::vector<AudioLength> &files, Gaps gaps, std::vector<TrackSpan> &out,
                 std::vector<std::string> &notes, std::string &reason)
{
    const Timeline disc(sheet, files);
    std::vector<Mark> marks;
    for (const CueSheetTrack &t : sheet.tracks) {
        Boundary b;
        if (!boundary_of(t, disc, gaps, b, reason))
            return false;
        marks.push_back({t.number, is_audio(t), b.at, b.index01, t.line, t.type});
    }
    if (!cut(marks, out, notes, reason, [&](const Mark &next, const Mark &track, bool before) {
            return at_line(next.line) + "track " + std::to_string(next.number) + " begins " + (before ? "before" : "where") +
                   " track " + std::to_string(track.number) + " does: the times go back";
        }))
        return false;
    if (out.empty())
        reason = sheet.tracks.empty() ? "the sheet holds no track" : "the sheet holds no audio track";
    return !out.empty();
}

bool plan_block_tracks(const CueSheetBlock &block, const AudioLength &file, Gaps gaps, std::vector<TrackSpan> &out,
                       std::vector<std::string> &notes, std::string &reason)
{
    // The block as a sheet of one file, its offsets already in samples: converted to frames and
    // back would round them.
    std::vector<Mark> marks;
    for (const CueTrack &t : block.tracks) {
        if (t.number == 170 || t.number == 255 || t.number < 1 || t.number > 99)
            continue; // the lead-out
        const CueIndex *one = nullptr, *zero = nullptr;
        for (const CueIndex &i : t.indices) {
            if (i.number == 1)
                one = &i;
            else if (i.number == 0)
                zero = &i;
        }
        Mark m{t.number, t.audio, 0, 0, 0, "data"};
        if (!t.audio) {
            m.at = t.offset + (t.indices.empty() ? 0 : t.indices.front().offset); // its data begins at its first index
        } else if (!one) {
            reason = "track " + std::to_string(t.number) + " of its CUESHEET block has no INDEX 01";
            return false;
        } else {
            m.index01 = t.offset + one->offset;
            m.at = gaps == Gaps::prepend && zero ? t.offset + zero->offset : m.index01;
        }
        if (file.total_samples >= 0 && *m.at >= file.total_samples) {
            reason = "track " + std::to_string(t.number) + " of its CUESHEET block begins past the end";
            return false;
        }
        marks.push_back(m);
    }
    if (!cut(marks, out, notes, reason, [](const Mark &next, const Mark &, bool) {
            return "track " + std::to_string(next.number) + " of its CUESHEET block goes back";
        }))
        return false;
    if (out.empty())
        reason = "its CUESHEET block holds no audio track";
    return !out.empty();
}
