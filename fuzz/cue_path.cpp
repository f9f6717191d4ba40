/*
 * Parses one input as a cue sheet under two encoding arguments, then plans tracks for each
 * accepted sheet with every pairing of two audio lengths and two gap modes. The results are
 * dropped: the run only exercises the code.
 */
#include "fuzz/cue_path.h"

#include <string>

#include "app/jobs/cue_tracks.h"

void cue_one_input(const uint8_t *data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    for (const char *encoding : {"", "CP1251"}) {
        CueSheet sheet;
        std::string reason;
        if (!parse_cue_sheet(bytes, encoding, "--cue-encoding", sheet, reason))
            continue;
        // Files of ten minutes, one of unknown length, at two rates.
        for (AudioLength length : {AudioLength{44100 * 600, 44100, false, ""}, AudioLength{-1, 8000, false, ""}}) {
            std::vector<AudioLength> files;
            // Data files get length -1 in both rounds, so a mixed sheet combines known and unknown
            // lengths.
            for (const CueSheetFile &f : sheet.files)
                files.push_back({f.data() ? -1 : length.total_samples, length.sample_rate, f.data(), ""});
            for (Gaps gaps : {Gaps::append, Gaps::prepend}) {
                std::vector<TrackSpan> spans;
                std::vector<std::string> notes;
                plan_tracks(sheet, files, gaps, spans, notes, reason);
            }
        }
    }
}
