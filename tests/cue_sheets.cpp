#include "tests/cue_sheets.h"

#include <stdexcept>

const std::vector<std::pair<std::string, std::string>> &cue_sheets()
{
    static const std::vector<std::pair<std::string, std::string>> sheets = {
        // Three tracks, a pregap (INDEX 00) and frame fields that are not zero.
        {"three", "PERFORMER \"The Band\"\nTITLE \"Album\"\nREM DATE 1999\nREM GENRE Rock\nREM COMMENT \"From tape\"\n"
                  "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
                  "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    PERFORMER \"Guest\"\n    INDEX 00 00:01:20\n    INDEX 01 00:01:33\n"
                  "  TRACK 03 AUDIO\n    TITLE \"Three\"\n    INDEX 01 00:02:01\n"},
        // Audio before track 1's INDEX 01: track 00.
        {"hidden", "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:01:00\n"
                   "  TRACK 02 AUDIO\n    INDEX 01 00:02:00\n"},
        // Two files, the ripper's "gaps appended" layout: track 03's INDEX 00 ends a.wav, its
        // INDEX 01 starts b.wav.
        {"two_files", "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n"
                      "    INDEX 01 00:01:00\n  TRACK 03 AUDIO\n    INDEX 00 00:02:50\nFILE \"b.wav\" WAVE\n"
                      "    INDEX 01 00:00:00\n  TRACK 04 AUDIO\n    INDEX 01 00:01:00\n"},
        // Everything a lenient reader meets: CRLF and CR, blank lines, REM anywhere, the commands
        // it only understands, an unknown one, a title with inner quotes, lower case.
        {"lenient", "REM COMMENT \"x\"\r\nCATALOG 1234567890123\r\nSONGWRITER \"S\"\r\n\r\nFILE \"a.wav\" WAVE\r"
                    "  TRACK 01 AUDIO\r\n    FLAGS DCP PRE\r\n    ISRC ABCDE1234567\r\n    TITLE \"Say \"Hello\" Now\"\r\n"
                    "    REM anything\r\n    PREGAP 00:00:10\r\n    INDEX 01 00:00:00\r\n    POSTGAP 00:00:05\r\n"
                    "  DISCNUMBER 1\r\n  track 02 audio\r\n    index 01 00:01:00\r\n"},
        // Faults that make a split impossible.
        {"no_tracks", "TITLE \"Nothing\"\nFILE \"a.wav\" WAVE\n"},
        {"past_the_end", "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 10:00:00\n"},
        {"goes_back", "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:02:00\n  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n"},
        {"missing_file", "FILE \"nowhere.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"},
        {"malformed_time", "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:75\n"},
        // Long albums: minutes past 99.
        {"long_times", "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 123:45:67\n"},
    };
    return sheets;
}

const std::string &cue_sheet(const std::string &name)
{
    for (const auto &[n, text] : cue_sheets())
        if (n == name)
            return text;
    throw std::out_of_range("no sheet " + name);
}
