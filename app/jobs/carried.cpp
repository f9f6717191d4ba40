/*
 * Works on the comments and pictures that go from an input to its output. The first set comes from
 * the file's metadata; for a track cut from an album, what held for the whole file is dropped and
 * the sheet's values are laid over the rest; measured loudness is written as gain fields. The
 * steps edit one Carried in place and find comments by what comment_name returns.
 * drop_whole_file_fields must run before set_gain_fields, or it would take away the track gain
 * just written.
 */
#include "carried.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/text.h"

namespace {

constexpr const char MASK[] = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK";

// The value of the first comment named name; empty when there is none.
std::string value_of(const Carried &c, const std::string &name)
{
    // Only the first '=' divides name from value, so a value may hold more of them.
    for (const std::string &e : c.comments)
        if (comment_name(e) == name)
            return e.substr(e.find('=') + 1);
    return "";
}

void remove_all(Carried &c, const std::string &name)
{
    std::erase_if(c.comments, [&](const std::string &e) { return comment_name(e) == name; });
}

// name=value in the place of the first such comment, the others gone; or added at the end.
void set(Carried &c, const std::string &name, const std::string &value)
{
    auto first = std::find_if(c.comments.begin(), c.comments.end(), [&](const std::string &e) { return comment_name(e) == name; });
    if (first == c.comments.end()) {
        c.comments.push_back(name + "=" + value);
        return;
    }
    *first = name + "=" + value;
    const size_t at = static_cast<size_t>(first - c.comments.begin());
    // Runs backwards so that an erase does not shift entries still to be looked at. With five
    // comments and the first match at 1, indexes 4, 3 and 2 are tried and the one just rewritten
    // stays.
    for (size_t i = c.comments.size(); i-- > at + 1;)
        if (comment_name(c.comments[i]) == name)
            c.comments.erase(c.comments.begin() + static_cast<long>(i));
}

} // namespace

Carried carried_of(const Metadata &m, std::vector<PictureData> pictures, bool tags)
{
    Carried c;
    for (const std::string &e : m.comments)
        if (tags || comment_name(e) == MASK) // the speaker layout is no tag: it stays
            c.comments.push_back(e);
    if (tags)
        c.pictures = std::move(pictures);
    return c;
}

void drop_whole_file_fields(Carried &c)
{
    // A sheet of all the tracks, and a gain measured over them together, would be wrong for one
    // track. Album gains are left, since they still describe the album.
    for (const char *name : {"CUESHEET", "REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK"})
        remove_all(c, name);
}

void set_track_fields(Carried &c, const CueSheet *sheet, const TrackFields &t)
{
    // Copied before the loop below replaces TITLE with the track's. The file's title is the last
    // resort for the album: with no sheet title and no ALBUM, TITLE=Live gives ALBUM=Live.
    const std::string file_title = value_of(c, "TITLE"), file_album = value_of(c, "ALBUM");
    const std::string none;
    const std::string &album = sheet && !sheet->title.empty() ? sheet->title : !file_album.empty() ? file_album : file_title;
    const std::string &artist = !t.performer.empty() ? t.performer : sheet ? sheet->performer : none;
    const std::string &composer = !t.songwriter.empty() ? t.songwriter : sheet ? sheet->songwriter : none;
    struct Field {
        const char *name;
        std::string value;
        bool sheet_only; // without a value, the file's goes too
    };
    const Field fields[] = {
        {"TITLE", t.title, true},
        {"ARTIST", artist, false},
        {"ALBUM", album, false},
        {"ALBUMARTIST", sheet ? sheet->performer : none, false},
        {"TRACKNUMBER", std::to_string(t.number), true},
        {"TRACKTOTAL", t.total > 0 ? std::to_string(t.total) : none, true},
        {"DATE", sheet ? sheet->date : none, false},
        {"GENRE", sheet ? sheet->genre : none, false},
        {"COMMENT", sheet ? sheet->comment : none, false},
        {"ISRC", t.isrc, true},
        {"DISCNUMBER", sheet ? sheet->discnumber : none, false},
        {"COMPOSER", composer, false},
    };
    // No empty comment is written. Without a track title the file's TITLE goes, as it would name
    // the whole file; without a performer the file's ARTIST stays.
    for (const Field &f : fields) {
        if (!f.value.empty())
            set(c, f.name, f.value);
        else if (f.sheet_only)
            remove_all(c, f.name);
    }
}

namespace {

constexpr double REPLAYGAIN_REFERENCE = -18.0; // LUFS: ReplayGain 2.0's 89 dB SPL
constexpr double R128_REFERENCE = -23.0;       // LUFS: RFC 7845's gains are to EBU R128's level

std::string printed(const char *format, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// An RFC 7845 gain: Q7.8 dB to reach -23 LUFS, rounded to the nearest, within 16 bits.
std::string r128_gain(double lufs)
{
    // At -18 LUFS this is (-23 + 18) * 256 = -1280, which stands for -5 dB.
    const double q78 = std::round((R128_REFERENCE - lufs) * 256);
    return std::to_string(static_cast<int>(std::clamp(q78, -32767.0, 32767.0)));
}

} // namespace

// A track at -20.5 LUFS beside a silent album reads "track gain 2.50 dB, peak ...; album silent,
// no gain". An album that was not measured is left out.
std::string gain_text(const GainValues &g)
{
    std::string text;
    const std::pair<const char *, const Loudness *> levels[] = {{"track", &g.track}, {"album", g.album ? &*g.album : nullptr}};
    for (const auto &[what, of] : levels) {
        if (!of)
            continue;
        text += text.empty() ? "" : "; ";
        text += of->integrated_lufs ? std::string(what) + " gain " + printed("%.2f dB", REPLAYGAIN_REFERENCE - *of->integrated_lufs) +
                                          ", peak " + printed("%.6f", g.sample_peak ? of->sample_peak : of->true_peak)
                                    : std::string(what) + " silent, no gain";
    }
    return "ReplayGain " + text;
}

void set_gain_fields(Carried &c, const GainValues &g, bool opus)
{
    // Old gains of both kinds go first, whatever the output, so silence ends with no gain rather
    // than an outdated one, and the additions below cannot duplicate a field.
    std::erase_if(c.comments, [](const std::string &e) {
        const std::string name = comment_name(e);
        return name.starts_with("REPLAYGAIN_") || name.starts_with("R128_");
    });
    struct Level {
        const char *gain, *peak, *r128;
        const Loudness *of;
    };
    const Level levels[] = {{"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK", "R128_TRACK_GAIN", &g.track},
                            {"REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK", "R128_ALBUM_GAIN", g.album ? &*g.album : nullptr}};
    bool any = false;
    for (const Level &l : levels) {
        if (!l.of || !l.of->integrated_lufs)
            continue; // silence: no gain to give it
        const double lufs = *l.of->integrated_lufs;
        // Opus gets the R128 gain alone: no peak, and since any stays false, no reference loudness
        // either.
        if (opus) {
            c.comments.push_back(std::string(l.r128) + "=" + r128_gain(lufs));
            continue;
        }
        c.comments.push_back(std::string(l.gain) + "=" + printed("%.2f dB", REPLAYGAIN_REFERENCE - lufs));
        c.comments.push_back(std::string(l.peak) + "=" + printed("%.6f", g.sample_peak ? l.of->sample_peak : l.of->true_peak));
        any = true;
    }
    if (any)
        c.comments.push_back("REPLAYGAIN_REFERENCE_LOUDNESS=" + printed("%.2f LUFS", REPLAYGAIN_REFERENCE));
}
