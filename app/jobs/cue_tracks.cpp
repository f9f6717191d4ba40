#include "cue_tracks.h"

#include <algorithm>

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

// Where each track begins in its file, in samples, as gaps says; and where it begins by INDEX 01.
struct Start {
    int64_t at = 0, index01 = 0;
    size_t file = 0;
};

bool starts_of(const CueSheet &sheet, const std::vector<AudioLength> &files, Gaps gaps, std::vector<Start> &starts,
               std::string &reason)
{
    for (const CueSheetTrack &t : sheet.tracks) {
        const CueSheetIndex *one = index_of(t, 1);
        if (!one) {
            reason = at_line(t.line) + "track " + std::to_string(t.number) + " has no INDEX 01";
            return false;
        }
        const AudioLength &f = files[one->file];
        for (size_t k = 1; k < t.indices.size(); k++)
            if (t.indices[k].file == t.indices[k - 1].file && t.indices[k].time.frames < t.indices[k - 1].time.frames) {
                reason = at_line(t.indices[k].time.line) + "the time goes back (" + time_text(t.indices[k].time.frames) + ")";
                return false;
            }
        for (const CueSheetIndex &i : t.indices) {
            const int64_t s = cd_frame_sample(i.time.frames, files[i.file].sample_rate);
            if (files[i.file].total_samples >= 0 && s >= files[i.file].total_samples) {
                char number[8];
                std::snprintf(number, sizeof number, "%02d", i.number);
                reason = at_line(i.time.line) + "INDEX " + number + " of track " +
                         std::to_string(t.number) + " (" + time_text(i.time.frames) + ") is past the end of " +
                         sheet.files[i.file].name;
                return false;
            }
        }
        Start s{cd_frame_sample(one->time.frames, f.sample_rate), 0, one->file};
        s.index01 = s.at;
        const CueSheetIndex *zero = index_of(t, 0);
        if (gaps == Gaps::prepend && zero && zero->file == one->file)
            s.at = cd_frame_sample(zero->time.frames, f.sample_rate);
        starts.push_back(s);
    }
    return true;
}

} // namespace

int64_t cd_frame_sample(int64_t frames, int rate)
{
    return (frames * rate * 2 + 75) / 150;
}

bool plan_tracks(const CueSheet &sheet, const std::vector<AudioLength> &files, Gaps gaps, std::vector<TrackSpan> &out,
                 std::string &reason)
{
    out.clear();
    if (sheet.tracks.empty()) {
        reason = "the sheet holds no track";
        return false;
    }
    std::vector<Start> starts;
    if (!starts_of(sheet, files, gaps, starts, reason))
        return false;
    // Hidden audio before track 1 is track 00.
    if (starts[0].index01 > 0)
        out.push_back({0, starts[0].file, 0, starts[0].index01, true, sheet.tracks[0].line});
    for (size_t k = 0; k < sheet.tracks.size(); k++) {
        const CueSheetTrack &t = sheet.tracks[k];
        TrackSpan span{t.number, starts[k].file, k == 0 ? starts[k].index01 : starts[k].at, std::nullopt, false, t.line};
        // The first track of a later file takes what comes before it there: no track of the file
        // before can hold it, and no audio goes unwritten.
        if (k > 0 && starts[k].file != starts[k - 1].file)
            span.first = 0;
        // A track runs to where the next one begins in the same file, else to its file's end.
        if (k + 1 < sheet.tracks.size() && starts[k + 1].file == span.file) {
            span.end = starts[k + 1].at;
            if (*span.end <= span.first) {
                reason = at_line(sheet.tracks[k + 1].line) + "track " + std::to_string(sheet.tracks[k + 1].number) +
                         " begins " + (*span.end < span.first ? "before" : "where") + " track " +
                         std::to_string(t.number) + " does: the times go back";
                return false;
            }
        }
        out.push_back(span);
    }
    return true;
}

bool plan_block_tracks(const CueSheetBlock &block, const AudioLength &file, Gaps gaps, std::vector<TrackSpan> &out,
                       std::string &reason)
{
    // The block as a sheet of one file, its offsets already in samples: converted to frames and
    // back would round them.
    out.clear();
    std::vector<const CueTrack *> tracks;
    for (const CueTrack &t : block.tracks)
        if (t.number != 170 && t.number != 255 && t.number >= 1 && t.number <= 99)
            tracks.push_back(&t);
    if (tracks.empty()) {
        reason = "its CUESHEET block holds no track";
        return false;
    }
    std::vector<int64_t> starts, index01s;
    for (const CueTrack *t : tracks) {
        const CueIndex *one = nullptr, *zero = nullptr;
        for (const CueIndex &i : t->indices) {
            if (i.number == 1)
                one = &i;
            else if (i.number == 0)
                zero = &i;
        }
        if (!one) {
            reason = "track " + std::to_string(t->number) + " of its CUESHEET block has no INDEX 01";
            return false;
        }
        index01s.push_back(t->offset + one->offset);
        starts.push_back(gaps == Gaps::prepend && zero ? t->offset + zero->offset : index01s.back());
        if (file.total_samples >= 0 && index01s.back() >= file.total_samples) {
            reason = "track " + std::to_string(t->number) + " of its CUESHEET block begins past the end";
            return false;
        }
    }
    if (index01s[0] > 0)
        out.push_back({0, 0, 0, index01s[0], true, 0});
    for (size_t k = 0; k < tracks.size(); k++) {
        TrackSpan span{tracks[k]->number, 0, k == 0 ? index01s[0] : starts[k], std::nullopt, false, 0};
        if (k + 1 < tracks.size()) {
            span.end = starts[k + 1];
            if (*span.end <= span.first) {
                reason = "track " + std::to_string(tracks[k + 1]->number) + " of its CUESHEET block goes back";
                return false;
            }
        }
        out.push_back(span);
    }
    return true;
}
