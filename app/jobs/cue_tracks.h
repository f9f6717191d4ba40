// The tracks of a cue sheet as spans of samples of the disc its audio files make, end to end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/input.h"
#include "jobs/jobs.h"

// What a FILE line of the sheet holds.
struct AudioLength {
    int64_t total_samples = -1; // -1: the file does not state it
    int sample_rate = 0;
    bool data = false; // a data track's file (BINARY, MOTOROLA): no audio, not on the disc
    std::string read;  // the file read for it, when not the one the sheet names: for messages
};

struct TrackSpan {
    int number = 0;             // 0: the audio before track 1
    int64_t first = 0;          // sample of the disc
    std::optional<int64_t> end; // unset: to the end of the disc
    bool drop_if_silent = false; // track 00 is kept only when it holds a sound
    int line = 0;               // the sheet's, for messages; 0 for a stored block
};

// CD frame f at rate as a sample: f x rate / 75, the nearest, halves up.
int64_t cd_frame_sample(int64_t frames, int rate);

// The audio tracks of sheet on the disc (one length per FILE line; the audio ones end to end),
// cut as gaps says: append gives a pregap, wherever it lies, to the track before; prepend to
// its own track. A data track is left out (notes says so), and the audio before it ends where
// it begins. False with a reason naming the sheet's line when the split cannot be had.
bool plan_tracks(const CueSheet &sheet, const std::vector<AudioLength> &files, Gaps gaps, std::vector<TrackSpan> &out,
                 std::vector<std::string> &notes, std::string &reason);

// The tracks of a CUESHEET metadata block (offsets in samples; the lead-out is no track).
bool plan_block_tracks(const CueSheetBlock &block, const AudioLength &file, Gaps gaps, std::vector<TrackSpan> &out,
                       std::vector<std::string> &notes, std::string &reason);
