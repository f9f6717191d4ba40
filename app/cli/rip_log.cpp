/*
 * Reads the checksums out of a ripper's log and compares them with those computed from the audio.
 * parse_rip_log() brings the bytes to UTF-8 lines, tells the ripper by words in the text, and
 * passes the lines to that ripper's parser. Each parser goes through the lines once, keeping a
 * pointer to the track whose section it is in, and fills a RipLog. compare_with_log() takes that
 * RipLog and adds a sentence for each finding to the caller's lines.
 */
#include "rip_log.h"

#include <cstdio>
#include <regex>
#include <sstream>

namespace {

constexpr size_t MAX_LINE = 400;

// UTF-16 LE to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_of_utf16le(const std::string &b)
{
    std::string out;
    // Appends one code point in 1 to 4 bytes, by its size: U+20AC falls in the third range and
    // gives E2 82 AC.
    auto put = [&](uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    // Starts behind the two bytes of the byte-order mark; an odd byte at the end is dropped.
    for (size_t i = 2; i + 1 < b.size(); i += 2) {
        uint32_t c = static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8;
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < b.size()) {
            const uint32_t low = static_cast<unsigned char>(b[i + 2]) | static_cast<unsigned char>(b[i + 3]) << 8;
            if (low >= 0xDC00 && low < 0xE000) {
                // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                // The extra step of i passes over the low half.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else {
                // Only the high half is replaced; the unit after it is read in the next round as a
                // character of its own.
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c < 0xE000) {
            // A low half with no high one before it, or a high half with no whole unit after it.
            c = 0xFFFD;
        }
        put(c);
    }
    return out;
}

uint32_t hex(const std::string &s)
{
    // stoul throws on text that is no number; the callers pass eight hex digits matched by a
    // pattern, which also fit 32 bits.
    return static_cast<uint32_t>(std::stoul(s, nullptr, 16));
}


// EAC: "Track  3" sections with "Copy CRC" and the AccurateRip line; a range rip's one Copy CRC.
void parse_eac(const std::vector<std::string> &lines, RipLog &log)
{
    static const std::regex track(R"(^\s*Track\s+(\d{1,3})\s*$)"), copy(R"(^\s*Copy CRC\s+([0-9A-Fa-f]{8})\s*$)"),
        // Logs of EAC before AccurateRip v2 print no "(AR v1)": their values are v1.
        accurate(R"(Accurately ripped \(confidence \d+\)\s+\[([0-9A-Fa-f]{8})\](?:\s+\(AR v([12])\))?)"),
        unverified(R"(Cannot be verified as accurate \(confidence \d+\)\s+\[([0-9A-Fa-f]{8})\](?:,\s*AccurateRip returned \[[0-9A-Fa-f]{8}\])?(?:\s+\(AR v([12])\))?)"),
        nulls(R"(^\s*Null samples used in CRC calculations\s*:\s*No\s*$)");
    // Null until the first track header. Pointers to a std::map's values stay valid as more tracks
    // are inserted.
    RipLog::Track *at = nullptr;
    std::smatch m;
    // A Copy CRC goes to the current track, or to the range when no header came before it. In an
    // AccurateRip line the first bracket is taken, not the value after "returned"; without an "(AR
    // v2)" the second group is not "2", and the value is stored as v1.
    for (const std::string &line : lines) {
        if (std::regex_search(line, m, nulls))
            log.copy_crc_without_nulls = true;
        else if (std::regex_match(line, m, track))
            at = &log.tracks[std::stoi(m[1])];
        else if (std::regex_match(line, m, copy))
            (at ? at->copy_crc : log.range_crc) = hex(m[1]);
        else if (at && (std::regex_search(line, m, accurate) || std::regex_search(line, m, unverified)))
            (m[2] == "2" ? at->accuraterip_v2 : at->accuraterip_v1) = hex(m[1]);
    }
    // A range CRC left set would make compare_with_log() judge the image alone and pass over the
    // tracks.
    if (!log.tracks.empty())
        log.range_crc.reset(); // a range rip has no track sections
}

// XLD: "Track 01" sections of "key : value" lines.
void parse_xld(const std::vector<std::string> &lines, RipLog &log)
{
    // The value has to be exactly eight hex digits at the line's end, so other "key : value" lines
    // do not match. The key is captured without the blanks around it, ready for the exact
    // comparisons below.
    static const std::regex track(R"(^\s*Track\s+(\d{1,3})\s*$)"), value(R"(^\s*(.*?)\s*:\s*([0-9A-Fa-f]{8})\s*$)");
    RipLog::Track *at = nullptr;
    std::smatch m;
    for (const std::string &line : lines) {
        if (std::regex_match(line, m, track)) {
            at = &log.tracks[std::stoi(m[1])];
            continue;
        }
        // Values ahead of the first track header belong to no track and are passed over.
        if (!at || !std::regex_match(line, m, value))
            continue;
        const std::string key = m[1];
        if (key == "CRC32 hash")
            at->copy_crc = hex(m[2]);
        else if (key == "CRC32 hash (skip zero)")
            at->crc_no_nulls = hex(m[2]);
        else if (key == "AccurateRip v1 signature")
            at->accuraterip_v1 = hex(m[2]);
        else if (key == "AccurateRip v2 signature")
            at->accuraterip_v2 = hex(m[2]);
    }
}

// whipper's YAML: "Tracks:", then "  N:" with "Copy CRC", and "Local CRC" under "AccurateRip v1"
// and "AccurateRip v2".
void parse_whipper(const std::vector<std::string> &lines, RipLog &log)
{
    static const std::regex track(R"(^  (\d{1,3}):\s*$)"), copy(R"(^\s+Copy CRC:\s*([0-9A-Fa-f]{8})\s*$)"),
        section(R"(^\s+AccurateRip v([12]):\s*$)"), local(R"(^\s+Local CRC:\s*([0-9A-Fa-f]{8})\s*$)");
    bool in_tracks = false;
    RipLog::Track *at = nullptr;
    // The AccurateRip section the lines are in; 0 means none yet for this track, and a Local CRC
    // is then ignored.
    int version = 0;
    std::smatch m;
    for (const std::string &line : lines) {
        // A line that is not indented is a top-level key: it opens the track list or ends it.
        // Empty lines, among them the overlong ones blanked by parse_rip_log(), do neither.
        if (!line.empty() && line[0] != ' ') {
            in_tracks = line.rfind("Tracks:", 0) == 0;
            at = nullptr;
            continue;
        }
        if (!in_tracks)
            continue;
        if (std::regex_match(line, m, track)) {
            at = &log.tracks[std::stoi(m[1])];
            // Without this, a Local CRC could be filed under the section last seen in the track
            // before.
            version = 0;
        } else if (at && std::regex_match(line, m, copy)) {
            at->copy_crc = hex(m[1]);
        } else if (at && std::regex_match(line, m, section)) {
            version = std::stoi(m[1]);
        } else if (at && version && std::regex_match(line, m, local)) {
            (version == 1 ? at->accuraterip_v1 : at->accuraterip_v2) = hex(m[1]);
        }
    }
}

} // namespace

bool parse_rip_log(const std::string &bytes, RipLog &log, std::string &why)
{
    // FF FE marks UTF-16 LE, which is converted; the UTF-8 mark is cut off so that it does not
    // stick to the first line; other bytes are taken as they are.
    std::string text = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE
                           ? utf8_of_utf16le(bytes)
                           : bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : bytes;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // getline leaves the \r of a CRLF ending. With it, a blank line in a whipper log would not
        // be empty and would end the track list.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The lines that matter are short; a long one is never matched (the regex engine
        // recurses on each character it reads).
        lines.push_back(line.size() <= MAX_LINE ? line : std::string());
    }
    // The search covers the whole text, including lines too long for the parsers. "whipper" alone
    // is not enough: the track list has to be there too.
    if (text.find("Exact Audio Copy") != std::string::npos) {
        log.kind = "EAC";
        parse_eac(lines, log);
    } else if (text.find("X Lossless Decoder") != std::string::npos) {
        log.kind = "XLD";
        parse_xld(lines, log);
    } else if (text.find("whipper") != std::string::npos && text.find("Tracks:") != std::string::npos) {
        log.kind = "whipper";
        parse_whipper(lines, log);
    } else {
        why = "not a log of EAC, XLD or whipper";
        return false;
    }
    if (log.tracks.empty() && !log.range_crc) {
        why = "the " + log.kind + " log states no checksum of any track";
        return false;
    }
    return true;
}

bool compare_with_log(const RipLog &log, const std::map<int, TrackChecksums> &tracks, const std::set<int> &unchecked,
                      std::optional<uint32_t> image_crc, const std::string &disc, std::vector<std::string> &lines)
{
    // Set to false by each finding against the log and never back to true, so one is enough for
    // the result.
    bool same = true;
    struct Value {
        const char *name;
        std::optional<uint32_t> logged, here;
    };
    // Values the log does not state are passed over; one it states but that was not computed here
    // counts as a difference, shown as "none here". When the log states nothing for a track, no
    // line is added and the result stays as it was.
    auto judge = [&](const std::string &what, const std::vector<Value> &values) {
        std::string matched, differ;
        for (const Value &v : values) {
            if (!v.logged)
                continue;
            if (v.here && *v.here == *v.logged)
                matched += (matched.empty() ? "" : ", ") + std::string(v.name) + " " + hex8(*v.here);
            else
                differ += (differ.empty() ? "" : "; ") + std::string(v.name) + " " + hex8(*v.logged) + " in the log, " +
                          (v.here ? hex8(*v.here) : std::string("none")) + " here";
        }
        // A difference takes the whole line: the values that did match are then not listed.
        if (!differ.empty()) {
            same = false;
            lines.push_back(what + ": differs from the log: " + differ);
        } else if (!matched.empty()) {
            lines.push_back(what + ": matches the log (" + matched + ")");
        }
    };
    if (log.range_crc) {
        judge("the image", {{"copy CRC", log.range_crc, image_crc}});
        return same;
    }
    // Unchecked tracks count as present: with 10 tracks checked and 1 unchecked, a log of 12 is
    // reported against 11.
    if (!disc.empty() && log.tracks.size() != tracks.size() + unchecked.size()) {
        same = false;
        lines.push_back("the log holds " + std::to_string(log.tracks.size()) + " tracks, " + disc + " " +
                        std::to_string(tracks.size() + unchecked.size()));
    }
    for (const auto &[number, t] : log.tracks) {
        char what[16];
        // The parsers take numbers of at most three digits, so the longest text, "track 999", fits
        // with room to spare.
        std::snprintf(what, sizeof what, "track %02d", number);
        const auto here = tracks.find(number);
        // Asked before the lookup result is used: an unchecked track has no checksums in tracks
        // and would otherwise be reported as not on the disc.
        if (unchecked.count(number)) {
            same = false;
            lines.push_back(std::string(what) + ": not checked (its audio could not be decoded)");
            continue;
        }
        if (here == tracks.end()) {
            if (disc.empty())
                continue; // not chosen
            same = false;
            lines.push_back(std::string(what) + ": in the log, not on the disc");
            continue;
        }
        const TrackChecksums &c = here->second;
        // EAC set not to count null samples: its Copy CRC is the CRC without them.
        judge(what, {{log.copy_crc_without_nulls ? "copy CRC without nulls" : "copy CRC", t.copy_crc,
                      log.copy_crc_without_nulls ? c.crc32_no_nulls : c.crc32},
                     {"CRC without nulls", t.crc_no_nulls, c.crc32_no_nulls},
                     {"AccurateRip v1", t.accuraterip_v1, c.accuraterip_v1},
                     {"AccurateRip v2", t.accuraterip_v2, c.accuraterip_v2}});
    }
    return same;
}

// Padded with zeros, so that 0x1A2B gives 00001A2B; eight digits and the final NUL fit the 12
// bytes.
std::string hex8(uint32_t v)
{
    char t[12];
    std::snprintf(t, sizeof t, "%08X", v);
    return t;
}
