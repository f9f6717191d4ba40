// Albums split into their tracks: a sheet (a .cue file, or the one a FLAC file stores) becomes
// the plan of a job, one pair a track.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plan.h"

struct Album {
    std::shared_ptr<const CueSheet> sheet; // from a .cue file; null: the one stored in the file
    std::string sheet_name;                // for messages
    std::string dir;         // the tracks go into it; empty: into one_output (-o), or nowhere (checked)
    OutputTarget one_output; // -o: the one track selected
    std::string tracks;      // --tracks; empty: all
    Gaps gaps = Gaps::append;
    std::string encoding;    // of a stored sheet without a byte-order mark
    std::string name;        // --name TEMPLATE; empty: "NN - TITLE"
    bool whole_without_sheet = false; // a file that holds no sheet is converted whole, into the job's output
    bool several = false;    // one of a batch of albums: what its sheet cannot give fails it alone
};

// The plan of an album whose files disc holds; false with why (EXIT_USAGE when the command
// line asks what the sheet cannot give).
bool album_plan(const Job &job, const Album &album, const Disc &disc, const ConvertSettings &s, Plan &plan,
                PlanFailure &failure);

// The tracks the sheet stored in a file gives, cut with gaps appended; false when it holds none.
bool stored_tracks(const Metadata &metadata, int64_t total_samples, int sample_rate, std::vector<TrackDescription> &out);

// --tracks LIST: numbers, ranges, and "N-" for N and every track after it.
struct TrackList {
    std::set<int> numbers;
    std::optional<int> from;
    bool all() const { return numbers.empty() && !from; }
    bool selects(int n) const;
};
// False with a reason when list is malformed; an empty list selects all.
bool parse_track_list(const std::string &list, TrackList &out, std::string &reason);
