// What an encoded output carries of its input: every comment and picture, less what described
// only the whole when the output is a part of it, with a track's own fields from its sheet.
#pragma once

#include <string>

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
