// The tracks of a cue sheet as spans of samples of its audio files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/input.h"
#include "jobs/jobs.h"

struct AudioLength {
    int64_t total_samples = -1; // -1: the file does not state it
    int sample_rate = 0;
};

struct TrackSpan {
    int number = 0;             // 0: the audio before track 1
    size_t file = 0;            // into the sheet's files
    int64_t first = 0;          // sample of that file
    std::optional<int64_t> end; // unset: to the end of the file
    bool drop_if_silent = false; // track 00 is kept only when it holds a sound
    int line = 0;               // the sheet's, for messages; 0 for a stored block
};

// CD frame f at rate as a sample: f x rate / 75, the nearest, halves up.
int64_t cd_frame_sample(int64_t frames, int rate);

// The tracks of sheet over files (one length per FILE line), cut as gaps says; false with a
// reason naming the sheet's line when the split cannot be had.
bool plan_tracks(const CueSheet &sheet, const std::vector<AudioLength> &files, Gaps gaps, std::vector<TrackSpan> &out,
                 std::string &reason);

// The tracks of a CUESHEET metadata block (offsets in samples; the lead-out is no track).
bool plan_block_tracks(const CueSheetBlock &block, const AudioLength &file, Gaps gaps, std::vector<TrackSpan> &out,
                       std::string &reason);
