// Rippers' logs (EAC, XLD, whipper): what each states of its tracks' checksums, and how the
// audio's compare with them.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/checksums.h"

struct RipLog {
    std::string kind; // "EAC", "XLD" or "whipper"
    struct Track {
        std::optional<uint32_t> copy_crc, crc_no_nulls, accuraterip_v1, accuraterip_v2;
    };
    std::map<int, Track> tracks;
    std::optional<uint32_t> range_crc; // an EAC range rip's one Copy CRC: of the whole image
    bool copy_crc_without_nulls = false; // EAC's "Null samples used in CRC calculations: No"
};

// A checksum as logs and the table show it: 8 upper-case hex digits.
std::string hex8(uint32_t v);

// The log's text (UTF-16 LE with its byte-order mark, or UTF-8); false with why when it is no
// log of these rippers, or states no checksum.
bool parse_rip_log(const std::string &bytes, RipLog &log, std::string &why);

// "track 03: matches the log (copy CRC 1BB6B01A, AccurateRip v2 BEC8CB90)", or "differs from
// the log: ...", for each track of the log; tracks by number. disc names what holds the tracks
// ("the sheet", "the files"), whose count must be the log's; empty: only some tracks were
// chosen, and only those are compared. False when anything differs or the tracks are not the
// disc's.
// unchecked: the disc's tracks that have no checksums (they failed), each said so.
bool compare_with_log(const RipLog &log, const std::map<int, TrackChecksums> &tracks, const std::set<int> &unchecked,
                      std::optional<uint32_t> image_crc, const std::string &disc, std::vector<std::string> &lines);
