// What an encoded output carries of its input: every comment and picture, less what described
// only the whole when the output is a part of it, with a track's own fields from its sheet.
#pragma once

#include <string>

#include "common/loudness.h"
#include "input/input.h"

// All of a file's comments and its pictures; with tags off, only the speaker layout.
Carried carried_of(const Metadata &metadata, std::vector<PictureData> pictures, bool tags);

// For a part of the stream (a clip, a track): without the cue sheet and the track gain and peak,
// which were of the whole file.
void drop_whole_file_fields(Carried &c);

// The fields a track of an album takes from its sheet (or, for a stored CUESHEET block, its
// number, count and ISRC): a field the file has keeps its place, new ones follow; TITLE,
// TRACKNUMBER, TRACKTOTAL and ISRC come from the sheet alone, the file's TITLE being the album's.
struct TrackFields {
    int number = 0, total = 0;
    std::string title, performer, songwriter, isrc; // the track's
};
void set_track_fields(Carried &c, const CueSheet *sheet, const TrackFields &track);

// ReplayGain 2.0 fields (REPLAYGAIN_TRACK_GAIN "-5.23 dB", its peak, the album's, the reference
// loudness) or, for Opus, RFC 7845's R128_TRACK_GAIN and R128_ALBUM_GAIN, in the place of every
// REPLAYGAIN_* and R128_* field the file had; a silent programme gets none.
void set_gain_fields(Carried &c, const GainValues &gains, bool opus);
// "ReplayGain track gain -5.23 dB, peak 0.988553; album gain ...", for outputs that cannot hold it.
std::string gain_text(const GainValues &gains);
