// Reading cue sheets: encodings into Unicode, lenient lines, long times, what other programs write.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "input/input.h"
#include "tests/cue_sheets.h"
#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// The title ends up in the output's file name, so looking for that name in UTF-8 checks the whole
// path from sheet bytes to disk.
TEST(CueSheet, EncodingsBecomeUnicode)
{
    Fixture fx = album(44100, 44100 * 3);
    struct Case {
        const char *name;
        std::string sheet_title; // the TITLE line's bytes
        std::string options;
        std::string title_utf8;
        // Whether stderr must mention --cue-encoding, which it does only when the encoding had to
        // be guessed.
        bool warns;
    };
    const std::string utf16_bom = "\xFF\xFE";
    // The last title holds a lone E9, which is not valid UTF-8. It is read as CP1252 and a warning
    // points to the option. The first two name their encoding, and the third is valid UTF-8, so
    // none of them warns.
    const Case cases[] = {
        {"cp1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "--cue-encoding CP1251", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", false},
        {"shift_jis", "\x93\xFA\x96\x7B", "--cue-encoding SHIFT_JIS", "\xE6\x97\xA5\xE6\x9C\xAC", false},
        {"utf8", "Caf\xC3\xA9", "", "Caf\xC3\xA9", false},
        {"cp1252_guessed", "Caf\xE9", "", "Caf\xC3\xA9", true},
    };
    for (const Case &c : cases) {
        TempDir dir;
        write_bytes(dir.path + "/a.flac", fx.bytes);
        // The sheet names a.wav although only a.flac lies beside it; the conversion must still
        // find the audio.
        write_text(dir.path + "/a.cue", "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"" + c.sheet_title + "\"\n    INDEX 01 00:00:00\n");
        CommandResult r = mediaconv("convert -q " + c.options + " --cue " + q(dir.path + "/a.cue") + " -d " + q(dir.path + "/o"));
        ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
        EXPECT_TRUE(fs::exists(dir.path + "/o/01 - " + c.title_utf8 + ".wav")) << c.name;
        EXPECT_EQ(r.err.find("--cue-encoding") != std::string::npos, c.warns) << c.name << r.err;
    }
    // UTF-16 with a byte-order mark decides by itself.
    TempDir dir;
    write_bytes(dir.path + "/a.flac", fx.bytes);
    std::string text = "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"\xC3\xA9t\xC3\xA9\"\n    INDEX 01 00:00:00\n";
    std::string utf16 = utf16_bom;
    // Widens each byte to a little-endian 16-bit unit by adding a zero byte. The pair C3 A9
    // becomes the single unit E9 00, and the extra i++ steps over the A9. This works only for
    // ASCII and é, all that the text contains.
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == 0xC3) { // the two é
            utf16 += '\xE9';
            utf16 += '\0';
            i++;
            continue;
        }
        utf16 += static_cast<char>(ch);
        utf16 += '\0';
    }
    write_text(dir.path + "/a.cue", utf16);
    ASSERT_EQ(mediaconv("convert -q --cue " + q(dir.path + "/a.cue") + " -d " + q(dir.path + "/o")).exit_code, 0);
    EXPECT_TRUE(fs::exists(dir.path + "/o/01 - \xC3\xA9t\xC3\xA9.wav"));
}

// Calls the parser directly, because flags, ISRC, catalogue number and warnings do not show in the
// converted files.
TEST(CueSheet, LenientLinesAndLongTimes)
{
    CueSheet sheet;
    std::string reason;
    ASSERT_TRUE(parse_cue_sheet(cue_sheet("lenient"), "", "--cue-encoding", sheet, reason)) << reason;
    ASSERT_EQ(sheet.tracks.size(), 2u);
    EXPECT_EQ(sheet.tracks[0].title, "Say \"Hello\" Now");
    EXPECT_EQ(sheet.tracks[0].isrc, "ABCDE1234567");
    EXPECT_EQ(sheet.tracks[0].flags, (std::vector<std::string>{"DCP", "PRE"}));
    EXPECT_EQ(sheet.tracks[0].pregap, 10);
    EXPECT_EQ(sheet.catalog, "1234567890123");
    // Times count 75 frames to the second, so this index lies at one second.
    EXPECT_EQ(sheet.tracks[1].indices[0].time.frames, 75);
    // Only one line deserves a warning; the other irregular lines are accepted silently.
    ASSERT_EQ(sheet.warnings.size(), 1u);
    EXPECT_NE(sheet.warnings[0].find("DISCNUMBER"), std::string::npos);
    // Parses into the same sheet object, so the first sheet's tracks must be replaced. If they
    // were kept, tracks[1] would still hold the old index of 75.
    ASSERT_TRUE(parse_cue_sheet(cue_sheet("long_times"), "", "--cue-encoding", sheet, reason)) << reason;
    // 123 minutes, 45 seconds and 67 frames come to 556942 frames, so minutes are not limited to
    // two digits.
    EXPECT_EQ(sheet.tracks[1].indices[0].time.frames, (123 * 60 + 45) * 75 + 67);
}

TEST(CueSheet, SheetsAsOtherProgramsWriteThem)
{
    Fixture fx = album(44100, 44100 * 3);
    TempDir dir;
    write_bytes(dir.path + "/a.flac", fx.bytes);
    // Two tracks, at 0 s and 1 s, shared by the cases where only the FILE line or the options
    // matter.
    const std::string tail = "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n";
    struct Case {
        const char *name;
        std::string sheet, options;
        int code;
        std::vector<std::string> tracks; // the names written
        // Text that stderr must contain. An empty string is found in anything, so it checks
        // nothing.
        std::string says;
    };
    // A sheet with wrong contents exits with 1 and names the line at fault, while an unknown
    // encoding name is a usage error and exits with 2. Neither may write a track.
    const Case cases[] = {
        // EAC writes the path it ripped to: the file is found beside the sheet by its last part.
        {"windows_path", "FILE \"C:\\Rips\\Album\\a.wav\" WAVE\n" + tail, "", 0, {"01.wav", "02.wav"}, ""},
        {"relative_backslashes", "FILE \"Album\\a.flac\" WAVE\n" + tail, "", 0, {"01.wav", "02.wav"}, ""},
        {"unquoted_words", "PERFORMER Some Band\nFILE a.wav WAVE\n  TRACK 01 AUDIO\n    TITLE  Some Words  \n"
                           "    INDEX 01 00:00:00\n",
         "", 0, {"01 - Some Words.wav"}, ""},
        {"numbers_back", "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 03 AUDIO\n"
                         "    INDEX 01 00:01:00\n  TRACK 02 AUDIO\n    INDEX 01 00:02:00\n",
         "", 1, {}, "line 6: track 2 follows track 3: track numbers must increase"},
        {"unknown_encoding", "FILE \"a.wav\" WAVE\n" + tail, "--cue-encoding NOPE", 2, {}, "NOPE is not an encoding"},
    };
    for (const Case &c : cases) {
        // Every case gets its own output directory, so the listing below holds only that case's
        // tracks.
        const std::string sheet = dir.path + "/" + c.name + ".cue", out = dir.path + "/" + c.name;
        write_text(sheet, c.sheet);
        CommandResult r = mediaconv("convert -q " + c.options + " --cue " + q(sheet) + " -d " + q(out));
        EXPECT_EQ(r.exit_code, c.code) << c.name << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << r.err;
        // A refused sheet may leave no directory at all, and the list then stays empty, as
        // expected.
        std::vector<std::string> written;
        if (fs::exists(out))
            for (const auto &e : fs::directory_iterator(out))
                written.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before the comparison.
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, c.tracks) << c.name;
    }
    CueSheet parsed;
    std::string reason;
    // Index 2 is the unquoted_words case, so its place in the array matters. Its performer appears
    // in no file name and has to be read from the parsed sheet.
    ASSERT_TRUE(parse_cue_sheet(cases[2].sheet, "", "--cue-encoding", parsed, reason)) << reason;
    EXPECT_EQ(parsed.performer, "Some Band");
}

} // namespace
