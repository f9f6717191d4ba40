// Albums into tracks by cue sheets: samples, gaps, hidden audio, faults, names, workers.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "tests/cue_sheets.h"
#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// The tracks a split wrote, by file name, as PCM.
std::map<std::string, std::vector<uint8_t>> tracks_in(const std::string &dir)
{
    // The keys keep subfolders, as in "comment/02 - Two.wav". The map is ordered, so walking it
    // gives tracks with two-digit numbers in disc order, which the tests that join them rely on.
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out[fs::relative(e.path(), dir).string()] = wav_data(e.path().string());
    return out;
}

// Splits one album at each rate in both gap modes and compares the tracks with slices of the
// source cut at the positions in the table.
TEST(CueSplit, EveryTrackStartsOnItsSampleAtEveryRate)
{
    // INDEX 01 of tracks 2 and 3 at 00:01:33 and 00:02:01 (108 and 151 CD frames), track 2's
    // INDEX 00 at 00:01:20 (95 frames): the samples written out by hand, f x rate / 75 rounded.
    struct Case {
        unsigned rate;
        int64_t pregap, two, three;
    };
    // At 8000 Hz, 95 x 8000 / 75 = 10133.33 gives 10133 and 151 x 8000 / 75 = 16106.67 gives
    // 16107, so both directions of rounding occur. At 44100 Hz a frame is 588 samples exactly, and
    // 108 x 588 = 63504.
    const Case cases[] = {
        {8000, 10133, 11520, 16107},     // 106.67 samples a frame: rounded
        {32000, 40533, 46080, 64427},    // 426.67 a frame
        {44100, 55860, 63504, 88788},    // 588 a frame
        {48000, 60800, 69120, 96640},    // 640 a frame
        {96000, 121600, 138240, 193280}, // 1280 a frame
        {192000, 243200, 276480, 386560},
    };
    for (const Case &c : cases) {
        // The odd 77 samples end the stream off a CD frame boundary. The last track must run to
        // the true end, not to the last whole frame.
        const uint64_t total = uint64_t{c.rate} * 3 + 77;
        Fixture fx = album(c.rate, total);
        TempDir dir;
        write_bytes(dir.path + "/a.flac", fx.bytes);
        write_text(dir.path + "/a.cue", cue_sheet("three"));
        for (const char *gaps : {"append", "prepend"}) {
            const std::string out = dir.path + "/" + gaps;
            CommandResult r = mediaconv("convert -q --gaps " + std::string(gaps) + " --cue " + q(dir.path + "/a.cue") + " -d " + q(out));
            ASSERT_EQ(r.exit_code, 0) << c.rate << gaps << r.err;
            // Appended gaps stay with the track before, so track 2 begins at its INDEX 01.
            // Prepended gaps go with their own track, which then begins at INDEX 00. Track 3
            // begins at the same sample in both modes.
            const int64_t two = std::string(gaps) == "append" ? c.two : c.pregap;
            auto t = tracks_in(out);
            // The count is checked before the look-ups, because operator[] adds an empty entry for
            // a name that is not there.
            ASSERT_EQ(t.size(), 3u) << c.rate;
            EXPECT_EQ(t["01 - One.wav"], expected_pcm(fx, 16, 0, static_cast<uint64_t>(two))) << c.rate << gaps;
            EXPECT_EQ(t["02 - Two.wav"], expected_pcm(fx, 16, static_cast<uint64_t>(two), static_cast<uint64_t>(c.three - two)))
                << c.rate << gaps;
            EXPECT_EQ(t["03 - Three.wav"], expected_pcm(fx, 16, static_cast<uint64_t>(c.three))) << c.rate << gaps;
        }
    }
}

// Uses another splitter as the reference. At 44.1 kHz a CD frame is a whole number of samples, so
// no rounding can set the two apart.
TEST(CueSplit, SameAsShnsplitAt44100)
{
    if (run_command("command -v shnsplit").exit_code != 0)
        GTEST_SKIP() << "needs shnsplit (shntool)";
    Fixture fx = album(44100, 44100 * 3 + 5);
    TempDir dir;
    write_bytes(dir.path + "/a.flac", fx.bytes);
    write_text(dir.path + "/a.cue", cue_sheet("three"));
    // shnsplit is given a WAV file, so the album is decoded with the flac tool first and the
    // decoder under test has no part in the reference.
    ASSERT_EQ(run_command("flac -s -d -o " + q(dir.path + "/a.wav") + " " + q(dir.path + "/a.flac")).exit_code, 0);
    fs::create_directory(dir.path + "/shn");
    ASSERT_EQ(run_command("shnsplit -q -f " + q(dir.path + "/a.cue") + " -o wav -d " + q(dir.path + "/shn") + " " +
                          q(dir.path + "/a.wav")).exit_code, 0);
    fs::remove(dir.path + "/a.wav"); // the split finds a.flac for the sheet's a.wav
    // No --gaps is given, so it is the default mode that has to agree with shnsplit's own default.
    ASSERT_EQ(mediaconv("convert -q --cue " + q(dir.path + "/a.cue") + " -d " + q(dir.path + "/mc")).exit_code, 0);
    auto t = tracks_in(dir.path + "/mc");
    EXPECT_EQ(t["01 - One.wav"], wav_data(dir.path + "/shn/split-track01.wav"));
    EXPECT_EQ(t["02 - Two.wav"], wav_data(dir.path + "/shn/split-track02.wav"));
    EXPECT_EQ(t["03 - Three.wav"], wav_data(dir.path + "/shn/split-track03.wav"));
}

// The sheet's track 1 begins one second in. That second becomes track 00 if it holds sound and is
// left out if it is silent.
TEST(CueSplit, HiddenAudioIsTrackZeroUnlessSilent)
{
    for (bool silent : {false, true}) {
        Fixture fx = album(44100, 44100 * 3, [silent](unsigned c, uint64_t i) {
            // In the silent run the first 44100 samples are zero on every channel, and the rest is
            // the same signal as in the other run.
            return silent && i < 44100 ? 0 : static_cast<int32_t>((i * (c + 1) * 37) % 2000) - 1000;
        });
        TempDir dir;
        write_bytes(dir.path + "/a.flac", fx.bytes);
        write_text(dir.path + "/a.cue", cue_sheet("hidden"));
        CommandResult r = mediaconv("convert -q --cue " + q(dir.path + "/a.cue") + " -d " + q(dir.path + "/o"));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto t = tracks_in(dir.path + "/o");
        // Uses count and not operator[], which would create the entry it is asked about and so add
        // to the tracks joined below.
        EXPECT_EQ(t.count("00.wav"), silent ? 0u : 1u);
        if (!silent) {
            EXPECT_EQ(t["00.wav"], expected_pcm(fx, 16, 0, 44100));
        }
        EXPECT_EQ(t["01.wav"], expected_pcm(fx, 16, 44100, 44100));
        EXPECT_EQ(t["02.wav"], expected_pcm(fx, 16, 88200));
        // The joined tracks are the whole decode.
        std::vector<uint8_t> joined;
        for (auto &[name, pcm] : t)
            joined.insert(joined.end(), pcm.begin(), pcm.end());
        // In the silent run the first second is in no track, so the joined tracks fall short of
        // the whole decode and are not compared with it.
        if (!silent) {
            EXPECT_EQ(joined, expected_pcm(fx, 16));
        }
    }
}

// Two audio files under one sheet are treated as one disc, and the gap mode decides which track
// gets the end of the first file.
TEST(CueSplit, SeveralFilesAndTheGapsAppendedLayout)
{
    // The second file has a signal of its own, so audio taken from the wrong file cannot match by
    // chance.
    Fixture a = album(44100, 44100 * 3 + 11), b = album(44100, 44100 * 2 + 7, [](unsigned c, uint64_t i) {
        return static_cast<int32_t>((i * (c + 5) * 101) % 3000) - 1500;
    });
    TempDir dir;
    write_bytes(dir.path + "/a.flac", a.bytes);
    write_bytes(dir.path + "/b.FLAC", b.bytes); // any case, for the sheet's b.wav
    write_text(dir.path + "/s.cue", cue_sheet("two_files"));
    for (const char *gaps : {"append", "prepend"}) {
        const std::string out = dir.path + "/" + gaps;
        CommandResult r = mediaconv("convert -q --gaps " + std::string(gaps) + " --cue " + q(dir.path + "/s.cue") + " -d " + q(out));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto t = tracks_in(out);
        ASSERT_EQ(t.size(), 4u);
        // One disc, a then b: track 03's pregap lies at the end of a (00:02:50, 117600 samples).
        const bool append = std::string(gaps) == "append";
        // 00:02:50 is 200 CD frames, 200 x 588 = 117600. In append mode track 3 takes nothing from
        // a, and in prepend mode it starts with the last 14711 of a's 132311 samples.
        std::vector<uint8_t> three = append ? std::vector<uint8_t>{} : expected_pcm(a, 16, 117600);
        const std::vector<uint8_t> head_of_b = expected_pcm(b, 16, 0, 44100);
        three.insert(three.end(), head_of_b.begin(), head_of_b.end());
        EXPECT_EQ(t["01.wav"], expected_pcm(a, 16, 0, 44100)) << gaps;
        // In append mode track 2 runs to the end of a, pregap of track 3 included. In prepend mode
        // it stops where that pregap begins.
        EXPECT_EQ(t["02.wav"], append ? expected_pcm(a, 16, 44100) : expected_pcm(a, 16, 44100, 117600 - 44100)) << gaps;
        EXPECT_EQ(t["03.wav"], three) << gaps; // in prepend mode from its INDEX 00 in a, across into b
        // Track 4 starts one second into b in both modes, as its start does not depend on the
        // pregap of track 3.
        EXPECT_EQ(t["04.wav"], expected_pcm(b, 16, 44100)) << gaps;
    }
    // A FILE argument stands for one FILE line only.
    EXPECT_EQ(mediaconv("convert -q --cue " + q(dir.path + "/s.cue") + " " + q(dir.path + "/a.flac") + " -d " + q(dir.path + "/x")).exit_code, 2);
}

// The same sheet is stored once as a CUESHEET comment and once as a CUESHEET metadata block. The
// comment keeps the text with its titles, while the block holds positions and numbers but no
// titles.
TEST(CueSplit, StoredSheetsCommentThenBlock)
{
    Fixture fx = album(44100, 44100 * 3);
    TempDir dir;
    write_text(dir.path + "/a.cue", cue_sheet("three"));
    write_bytes(dir.path + "/plain.flac", fx.bytes);
    write_bytes(dir.path + "/comment.flac", fx.bytes);
    ASSERT_EQ(run_command("metaflac --set-tag-from-file=CUESHEET=" + q(dir.path + "/a.cue") + " " + q(dir.path + "/comment.flac")).exit_code, 0);
    // The flac tool writes the block while encoding, so the plain file is first decoded to a WAV
    // file and then encoded again with the sheet.
    ASSERT_EQ(run_command("flac -s -d -o " + q(dir.path + "/a.wav") + " " + q(dir.path + "/plain.flac") + " && flac -s --cuesheet=" +
                          q(dir.path + "/a.cue") + " -o " + q(dir.path + "/block.flac") + " " + q(dir.path + "/a.wav")).exit_code, 0);
    // A file without a sheet is converted whole, as convert -d would.
    CommandResult r = mediaconv("convert -q --split " + q(dir.path + "/comment.flac") + " " + q(dir.path + "/block.flac") +
                                " " + q(dir.path + "/plain.flac") + " -d " + q(dir.path + "/o"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto t = tracks_in(dir.path + "/o");
    // Each album gets a folder named after its source file. With no --gaps given, track 2 begins
    // at its INDEX 01, sample 63504.
    EXPECT_EQ(t["comment/02 - Two.wav"], expected_pcm(fx, 16, 63504, 88788 - 63504)); // titles from the comment
    EXPECT_EQ(t["block/02.wav"], expected_pcm(fx, 16, 63504, 88788 - 63504));          // numbers from the block
    EXPECT_EQ(t["plain.wav"], expected_pcm(fx, 16));
    // Three tracks from each of the two albums and the one file converted whole.
    EXPECT_EQ(t.size(), 7u);
    // info --json prints an array, of which the one file given here is the first element.
    nlohmann::json d = nlohmann::json::parse(mediaconv("info --json " + q(dir.path + "/comment.flac")).out)[0];
    ASSERT_EQ(d["tracks"].size(), 3u);
    // Compared as a whole object, so a missing, added or renamed key fails as well as a wrong
    // value.
    EXPECT_EQ(d["tracks"][1], nlohmann::json({{"number", 2}, {"title", "Two"}, {"start_sample", 63504}, {"samples", 88788 - 63504}}));
    d = nlohmann::json::parse(mediaconv("info --json " + q(dir.path + "/block.flac")).out)[0];
    EXPECT_TRUE(d["tracks"][0]["title"].is_null());
    // The last track is counted to the end of the stream: 132300 - 88788 = 43512 samples.
    EXPECT_EQ(d["tracks"][2]["samples"], 44100 * 3 - 88788);
}

// A split that cannot be done ends with exit code 1, one line on standard error and no output
// folder.
TEST(CueSplit, ImpossibleSplitsSayTheLineAndWriteNothing)
{
    Fixture fx = album(44100, 44100 * 3);
    struct Case {
        const char *sheet, *says;
    };
    // Each sheet has one fault, and the text expected names the line or the file at fault. In the
    // last one the frame count is out of range: there are 75 frames to a second, so it runs from 0
    // to 74.
    for (const Case &c : {Case{"no_tracks", "the sheet holds no track"},
                          Case{"past_the_end", "/a.flac (the sheet's a.wav)"},
                          Case{"goes_back", "line 4: track 2 begins before track 1 does"},
                          Case{"missing_file", "line 1: the audio file nowhere.wav is not there"},
                          Case{"malformed_time", "line 3: malformed time '00:00:75'"}}) {
        TempDir dir;
        write_bytes(dir.path + "/a.flac", fx.bytes);
        write_text(dir.path + "/a.cue", cue_sheet(c.sheet));
        CommandResult r = mediaconv("convert -q --cue " + q(dir.path + "/a.cue") + " -d " + q(dir.path + "/o"));
        EXPECT_EQ(r.exit_code, 1) << c.sheet;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.sheet << r.err;
        // Exactly one line end, so the fault is told once and no further error follows from it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The folder itself must be absent, not merely empty.
        EXPECT_FALSE(fs::exists(dir.path + "/o")) << c.sheet;
    }
    // Audio named on the command line for the sheet's file: the message names what was read.
    TempDir dir;
    write_bytes(dir.path + "/other.flac", fx.bytes);
    write_text(dir.path + "/a.cue", cue_sheet("past_the_end"));
    const std::string other = dir.path + "/other.flac";
    CommandResult r = mediaconv("convert -q --cue " + q(dir.path + "/a.cue") + " " + q(other) + " -d " + q(dir.path + "/o"));
    EXPECT_EQ(r.exit_code, 1);
    // The message has to give the path that was read together with the name in the sheet, since
    // the two differ here.
    EXPECT_NE(r.err.find("is at or past the end of " + other + " (the sheet's a.wav)"), std::string::npos) << r.err;
    // A sheet that is not there is said as an audio file that is not.
    r = mediaconv("convert -q --cue " + q(dir.path + "/none.cue") + " " + q(other) + " -d " + q(dir.path + "/o"));
    EXPECT_EQ(r.exit_code, 1);
    // The whole of standard error is compared, so nothing may be printed besides this line.
    EXPECT_EQ(r.err, "mediaconv: " + dir.path + "/none.cue: not found\n");
}

// Damage is found partway through, when earlier tracks are already complete. A wrong signature
// shows only after the last sample, and then no track can be vouched for.
TEST(CueSplit, DamageKeepsTheTracksBeforeItAndAMismatchKeepsNone)
{
    TempDir dir;
    write_text(dir.path + "/a.cue", cue_sheet("three"));
    Fixture fx = album(44100, 44100 * 3);
    Fixture damaged = fx;
    // Flips a bit in the last byte of the frame before frame 20. A FLAC frame ends in its
    // checksum, so the check fails although the coded samples are untouched. That frame covers
    // samples 19 x 4096 to 20 x 4096.
    damaged.bytes[damaged.frame_offsets[20] - 1] ^= 1; // inside track 2 (samples 77824 to 81920)
    write_bytes(dir.path + "/a.flac", damaged.bytes);
    CommandResult r = mediaconv("convert -q --cue " + q(dir.path + "/a.cue") + " -d " + q(dir.path + "/o"));
    EXPECT_EQ(r.exit_code, 1);
    // Track 3 is given up too although its own frames are intact, because decoding stops at the
    // damage.
    EXPECT_NE(r.err.find("in track 02: tracks 02, 03 are not written"), std::string::npos) << r.err;
    auto t = tracks_in(dir.path + "/o");
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t["01 - One.wav"], expected_pcm(fx, 16, 0, 63504));

    Fixture lying = fx;
    // Byte 30 lies in the MD5 field of STREAMINFO, bytes 26 to 41. The audio stays good and only
    // the final comparison fails.
    lying.bytes[30] ^= 0xFF; // the signature
    write_bytes(dir.path + "/a.flac", lying.bytes);
    // Clears the result of the first run, since files that exist are not replaced without -f and
    // would hide the fault looked for here.
    fs::remove_all(dir.path + "/o");
    r = mediaconv("convert -q --cue " + q(dir.path + "/a.cue") + " -d " + q(dir.path + "/o"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("MD5 mismatch"), std::string::npos) << r.err;
    EXPECT_TRUE(tracks_in(dir.path + "/o").empty());
    // A part of the album is no whole stream: nothing to check.
    EXPECT_EQ(mediaconv("convert -q --tracks 2 --cue " + q(dir.path + "/a.cue") + " -d " + q(dir.path + "/o")).exit_code, 0);
}

// Follows the sheet's texts into the tags and file names, then goes through the arguments that
// must be refused.
TEST(CueSplit, TagsNamesTemplatesAndTrackLists)
{
    Fixture fx = album(44100, 44100 * 3);
    TempDir dir;
    write_bytes(dir.path + "/a.flac", fx.bytes);
    write_text(dir.path + "/a.cue", cue_sheet("three"));
    const std::string cue = " --cue " + q(dir.path + "/a.cue");
    ASSERT_EQ(mediaconv("convert -q" + cue + " -d " + q(dir.path + "/o")).exit_code, 0);
    // ffprobe reads the tags back, so they are checked by a reader independent of the program that
    // wrote them.
    nlohmann::json probe = nlohmann::json::parse(
        run_command("ffprobe -v error -show_entries format_tags -of json " + q(dir.path + "/o/02 - Two.wav")).out);
    const nlohmann::json &tags = probe["format"]["tags"];
    EXPECT_EQ(tags["title"], "Two");
    EXPECT_EQ(tags["artist"], "Guest"); // the track's PERFORMER before the sheet's
    EXPECT_EQ(tags["album"], "Album");
    EXPECT_EQ(tags["track"], "2");
    EXPECT_EQ(tags["date"], "1999");
    EXPECT_EQ(tags["genre"], "Rock");
    EXPECT_EQ(tags["comment"], "From tape");
    ASSERT_EQ(mediaconv("convert -q --no-tags" + cue + " -d " + q(dir.path + "/n")).exit_code, 0);
    // riff_chunk throws when the chunk is not there, so the exception shows that no LIST chunk,
    // and with it no tag, was written.
    EXPECT_THROW(riff_chunk(read_file(dir.path + "/n/02 - Two.wav"), "LIST"), std::exception);

    // The slash in the template makes a folder. The number is padded to two digits in names,
    // though the tag above is a plain "2".
    ASSERT_EQ(mediaconv("convert -q --tracks 1,3 --name '{artist}/{album} - {tracknumber} {title}'" + cue + " -d " + q(dir.path + "/t")).exit_code, 0);
    auto t = tracks_in(dir.path + "/t");
    ASSERT_EQ(t.size(), 2u);
    // Track 3 falls under "The Band", the sheet's performer, unlike track 2 with its own. Leaving
    // out track 2 does not move where track 3 begins.
    EXPECT_EQ(t["The Band/Album - 03 Three.wav"], expected_pcm(fx, 16, 88788));
    // One chosen track may go to a single named file. The first case below asks the same for two
    // tracks and is refused.
    ASSERT_EQ(mediaconv("convert -q --tracks 2" + cue + " -o " + q(dir.path + "/two.aiff")).exit_code, 0);
    struct Case {
        std::string args, says;
    };
    // Track 0 is refused because track 1 begins at the first sample, which leaves nothing ahead of
    // it. The last case writes to the folder filled at the start of this test and so meets files
    // that exist.
    for (const Case &c : {Case{"--tracks 1-2" + cue + " -o " + q(dir.path + "/x.wav"), "-o takes one track"},
                          Case{"--tracks 7" + cue + " -d " + q(dir.path + "/x"), "the sheet has no track 7"},
                          Case{"--tracks 0" + cue + " -d " + q(dir.path + "/x"), "no audio comes before track 1"},
                          Case{"--tracks x" + cue + " -d " + q(dir.path + "/x"), "--tracks takes track numbers"},
                          Case{"--name '../{title}'" + cue + " -d " + q(dir.path + "/x"), "names stay under the output folder"},
                          Case{"--name '{nope}'" + cue + " -d " + q(dir.path + "/x"), "unknown field {nope}"},
                          Case{cue + " -d " + q(dir.path + "/o"), "exists (use -f to replace it)"}}) {
        CommandResult r = mediaconv("convert -q " + c.args);
        EXPECT_NE(r.exit_code, 0) << c.args;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << r.err;
    }
    // The refused runs that name this folder must not have created it.
    EXPECT_FALSE(fs::exists(dir.path + "/x"));
}

// Covers an album that ends too early and names that could lead out of the output folder or make
// two albums share one.
TEST(CueSplit, NothingIsLostOrWrittenOutsideTheFolder)
{
    TempDir dir;
    Fixture fx = album(44100, 44100 * 3);
    write_text(dir.path + "/a.cue", cue_sheet("three"));
    // A stream that does not state its length and ends inside track 2: no track is silently dropped.
    FixtureOptions o = layout_options({"", 2, 16, 44100, 4096, 44100 + 30000});
    // With no stated total the sheet cannot be held against the length beforehand. The shortage
    // comes out only when the decoder reaches the end.
    o.total_known = false;
    write_bytes(dir.path + "/a.flac", build_flac(o).bytes);
    CommandResult r = mediaconv("convert -q --cue " + q(dir.path + "/a.cue") + " -d " + q(dir.path + "/u"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("the stream ends at"), std::string::npos) << r.err;
    // Track 2 has some audio but not all of it, so it is withheld like track 3, and both are
    // named.
    EXPECT_NE(r.err.find("tracks 02, 03 are not written"), std::string::npos) << r.err;
    // Files named '...flac' and twice 'x.flac': their albums' folders stay inside and apart.
    write_bytes(dir.path + "/a.flac", fx.bytes);
    ASSERT_EQ(run_command("metaflac --set-tag-from-file=CUESHEET=" + q(dir.path + "/a.cue") + " " + q(dir.path + "/a.flac")).exit_code, 0);
    fs::create_directories(dir.path + "/in/y");
    // Without its extension this name is "..", which as an album folder would mean the parent of
    // the output folder.
    fs::copy_file(dir.path + "/a.flac", dir.path + "/in/...flac");
    fs::copy_file(dir.path + "/a.flac", dir.path + "/in/x.flac");
    fs::copy_file(dir.path + "/a.flac", dir.path + "/in/y/x.flac");
    // The output folder lies one level down, so a track that slipped out through ".." would land
    // in dir/out, where it is looked for below.
    const std::string out = dir.path + "/out/albums";
    r = mediaconv("convert -q --split " + q(dir.path + "/in/...flac") + " " + q(dir.path + "/a.flac") + " -d " + q(out));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The unusable name ".." is replaced by "_".
    EXPECT_TRUE(fs::exists(out + "/_/01 - One.wav"));
    EXPECT_FALSE(fs::exists(dir.path + "/out/01 - One.wav"));
    // Both albums would go to the folder x. This is refused as a usage error before anything is
    // written.
    r = mediaconv("convert -q --split " + q(dir.path + "/in/x.flac") + " " + q(dir.path + "/in/y/x.flac") + " -d " + q(dir.path + "/two"));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_FALSE(fs::exists(dir.path + "/two"));
    // A template value cut to the longest name, or said to be UTF-8 and not, never makes '..'.
    write_text(dir.path + "/dots.cue", "\xEF\xBB\xBF" "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"" + std::string("..") +
                                           std::string(300, '\x80') + "\"\n    INDEX 01 00:00:00\n");
    r = mediaconv("convert -q --cue " + q(dir.path + "/dots.cue") + " --name '{title}/{tracknumber}' -d " + q(dir.path + "/d"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    size_t files = 0;
    for (const auto &e : fs::recursive_directory_iterator(dir.path + "/d")) {
        // Goes through every component of each path, since a ".." in the middle would lead astray
        // just as one at the start.
        for (const auto &part : fs::relative(e.path(), dir.path + "/d"))
            EXPECT_TRUE(part != "." && part != "..") << e.path();
        files += e.is_regular_file() ? 1 : 0;
    }
    // The sheet has one track, so exactly one file must be found inside the folder.
    EXPECT_EQ(files, 1u);
}

// The number of workers may change the order of the work but not a single sample or file name.
TEST(CueSplit, EightWorkersWriteWhatOneWrites)
{
    // Ten tracks over a minute: long enough that segments of several tracks run side by side.
    Fixture fx = album(44100, 44100 * 60 + 123);
    TempDir dir;
    write_bytes(dir.path + "/a.flac", fx.bytes);
    std::string sheet = "FILE \"a.wav\" WAVE\n";
    for (int k = 1; k <= 10; k++) {
        char line[64];
        // Track k begins at 6(k - 1) seconds and 3k CD frames, track 2 at 00:06:06 and track 10 at
        // 00:54:30. The first stays at zero so that no hidden audio comes before it.
        std::snprintf(line, sizeof line, "  TRACK %02d AUDIO\n    INDEX 01 00:%02d:%02d\n", k, 6 * (k - 1), k == 1 ? 0 : 3 * k);
        sheet += line;
    }
    write_text(dir.path + "/a.cue", sheet);
    for (const char *jobs : {"1", "8"})
        ASSERT_EQ(mediaconv("convert -q -j " + std::string(jobs) + " --cue " + q(dir.path + "/a.cue") + " -d " + q(dir.path + "/j" + jobs)).exit_code, 0);
    // Different folders, but the keys are relative to each, so the two maps can be compared
    // directly.
    auto one = tracks_in(dir.path + "/j1"), eight = tracks_in(dir.path + "/j8");
    EXPECT_EQ(one.size(), 10u);
    EXPECT_EQ(one, eight);
    std::vector<uint8_t> joined;
    for (auto &[name, pcm] : one)
        joined.insert(joined.end(), pcm.begin(), pcm.end());
    // Equal results could still share a fault. Joined, the ten tracks must give the whole decode,
    // with nothing lost or doubled where they meet.
    EXPECT_EQ(joined, expected_pcm(fx, 16));
}

} // namespace

namespace {

// A sheet of three tracks at 00:00:00, 00:03:01 and 00:06:40: 132888, 155232 and 108780 samples
// of a 9 s album at 44.1 kHz.
const char NINE_SECONDS[] = "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n"
                            "    INDEX 01 00:03:01\n  TRACK 03 AUDIO\n    INDEX 01 00:06:40\n";

} // namespace

// Runs both depths with one to eight channels, each with one worker and with eight, against the
// same slices of the source.
TEST(CueSplit, EveryChannelCountAndDepthAtEightWorkers)
{
    // Eight workers hand the sink what they decoded in steps that must end on whole sample
    // frames: 3, 5, 6 and 7 channels have frames that no power of two holds.
    const uint64_t starts[] = {0, 132888, 288120, 396900};
    // Five channels at 16 bits make frames of 10 bytes. A step of 65536 bytes would end 6 bytes
    // into a frame and shift the channels of what follows.
    for (unsigned bits : {8u, 16u})
        for (unsigned channels = 1; channels <= 8; channels++) {
            FixtureOptions o = layout_options({"", channels, bits, 44100, 4096, 396900});
            // The compression level affects the size of the file but not the decoded samples, so
            // the cheapest one serves.
            o.compression = 0;
            Fixture fx = build_flac(o);
            TempDir dir;
            write_bytes(dir.path + "/a.flac", fx.bytes);
            write_text(dir.path + "/a.cue", NINE_SECONDS);
            std::map<std::string, std::vector<uint8_t>> by_workers[2];
            for (int k = 0; k < 2; k++) {
                const std::string out = dir.path + (k ? "/eight" : "/one");
                CommandResult r = mediaconv("convert -q -j " + std::string(k ? "8" : "1") + " --cue " + q(dir.path + "/a.cue") +
                                            " -d " + q(out));
                ASSERT_EQ(r.exit_code, 0) << channels << "x" << bits << r.err;
                by_workers[k] = tracks_in(out);
                ASSERT_EQ(by_workers[k].size(), 3u) << channels << "x" << bits;
                for (int t = 0; t < 3; t++)
                    EXPECT_EQ(by_workers[k]["0" + std::to_string(t + 1) + ".wav"],
                              expected_pcm(fx, bits, starts[t], starts[t + 1] - starts[t]))
                        << channels << "x" << bits << " track " << t + 1 << (k ? " at -j 8" : " at -j 1");
            }
            EXPECT_EQ(by_workers[0], by_workers[1]) << channels << "x" << bits;
        }
}

// The tracks must depend on the disc and the gap mode alone, not on how the disc is spread over
// files.
TEST(CueSplit, OneDiscLaidOutThreeWaysGivesTheSameTracks)
{
    // A disc of three tracks, track 2's pregap from 4.0 s to 4.4 s and track 3's from 8.0 s to
    // 8.4 s: as one image, as EAC's one file a track with gaps appended (a pregap at the end of
    // the file before) and with gaps prepended (at the head of its own file).
    Fixture disc = album(44100, 44100 * 12);
    TempDir dir;
    write_bytes(dir.path + "/disc.flac", disc.bytes);
    // A tenth of a second is 4410 samples, so the piece from 44 to 84 has 40 x 4410 = 176400.
    auto piece = [&](const std::string &name, uint64_t from, uint64_t to) { // in tenths of a second
        FixtureOptions o = layout_options({"", 2, 16, 44100, 4096, (to - from) * 4410});
        // Copies the disc's own samples from the piece's start on, so the pieces laid end to end
        // are the disc again.
        o.signal = [&disc, from](unsigned c, uint64_t i) { return disc.samples[c][from * 4410 + i]; };
        write_bytes(dir.path + "/" + name + ".flac", build_flac(o).bytes);
    };
    // The a files break at each INDEX 01, at 4.4 and 8.4 s. The p files break at each INDEX 00, at
    // 4.0 and 8.0 s.
    piece("a1", 0, 44), piece("a2", 44, 84), piece("a3", 84, 120);
    piece("p1", 0, 40), piece("p2", 40, 80), piece("p3", 80, 120);
    // The last part of a time counts 75ths of a second, so 00:04:30 is 4.4 s.
    write_text(dir.path + "/image.cue", "FILE \"disc.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n TRACK 02 AUDIO\n"
                                        "  INDEX 00 00:04:00\n  INDEX 01 00:04:30\n TRACK 03 AUDIO\n  INDEX 00 00:08:00\n"
                                        "  INDEX 01 00:08:30\n");
    // Here a track's INDEX 00 stands under one FILE line and its INDEX 01 under the next. Times
    // restart with each file: 00:03:45 in a2 is 3.6 s, which on the disc is 4.4 + 3.6 = 8.0 s.
    write_text(dir.path + "/appended.cue", "FILE \"a1.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n TRACK 02 AUDIO\n"
                                           "  INDEX 00 00:04:00\nFILE \"a2.wav\" WAVE\n  INDEX 01 00:00:00\n TRACK 03 AUDIO\n"
                                           "  INDEX 00 00:03:45\nFILE \"a3.wav\" WAVE\n  INDEX 01 00:00:00\n");
    // Each pregap opens its own file, so INDEX 01 of tracks 2 and 3 stands 0.4 s into it.
    write_text(dir.path + "/prepended.cue", "FILE \"p1.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\nFILE \"p2.wav\" WAVE\n"
                                            " TRACK 02 AUDIO\n  INDEX 00 00:00:00\n  INDEX 01 00:00:30\nFILE \"p3.wav\" WAVE\n"
                                            " TRACK 03 AUDIO\n  INDEX 00 00:00:00\n  INDEX 01 00:00:30\n");
    struct Mode {
        const char *gaps;
        uint64_t two, three; // where tracks 2 and 3 begin
    };
    // 4.4 s x 44100 = 194040 and 8.4 s x 44100 = 370440 for INDEX 01, 176400 and 352800 for INDEX
    // 00. When the mode does not match the layout, a track has to be put together from two files.
    for (const Mode &m : {Mode{"append", 194040, 370440}, Mode{"prepend", 176400, 352800}})
        for (const char *sheet : {"image", "appended", "prepended"}) {
            const std::string out = dir.path + "/" + m.gaps + "-" + sheet;
            CommandResult r = mediaconv("convert -q -j 4 --gaps " + std::string(m.gaps) + " --cue " +
                                        q(dir.path + "/" + sheet + ".cue") + " -d " + q(out));
            ASSERT_EQ(r.exit_code, 0) << m.gaps << " " << sheet << r.err;
            auto t = tracks_in(out);
            ASSERT_EQ(t.size(), 3u) << m.gaps << " " << sheet;
            EXPECT_EQ(t["01.wav"], expected_pcm(disc, 16, 0, m.two)) << m.gaps << " " << sheet;
            EXPECT_EQ(t["02.wav"], expected_pcm(disc, 16, m.two, m.three - m.two)) << m.gaps << " " << sheet;
            EXPECT_EQ(t["03.wav"], expected_pcm(disc, 16, m.three)) << m.gaps << " " << sheet;
        }
}

TEST(CueSplit, DataTracksAreLeftOutAndEndTheAudioBeforeThem)
{
    // An enhanced CD: track 3 is data inside the image, track 4 data in a BINARY file that is
    // never looked for, with only an INDEX 00.
    Fixture fx = album(44100, 44100 * 4);
    TempDir dir;
    write_bytes(dir.path + "/a.flac", fx.bytes);
    write_text(dir.path + "/a.cue", "FILE \"a.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n TRACK 02 AUDIO\n"
                                    "  INDEX 01 00:01:00\n TRACK 03 MODE1/2352\n  INDEX 01 00:03:00\n"
                                    "FILE \"data.bin\" BINARY\n TRACK 04 MODE1/2352\n  INDEX 00 00:00:00\n");
    // data.bin is not created in the folder, so a split that tried to open it would fail.
    CommandResult r = mediaconv("convert -q --cue " + q(dir.path + "/a.cue") + " -d " + q(dir.path + "/o"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The tracks left out are named even under -q.
    EXPECT_NE(r.err.find("data tracks 03 (MODE1/2352), 04 (MODE1/2352) left out"), std::string::npos) << r.err;
    auto t = tracks_in(dir.path + "/o");
    // The last second of the image belongs to data track 3 and must not turn up as a track of its
    // own.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t["01.wav"], expected_pcm(fx, 16, 0, 44100));
    // Track 2 ends at 00:03:00, sample 132300, and not at the end of the file.
    EXPECT_EQ(t["02.wav"], expected_pcm(fx, 16, 44100, 44100 * 2)); // to where the data track begins
}

// Either the audio or the sheet may come from standard input, but not both at once.
TEST(CueSplit, StandardInputForTheAudioOrTheSheet)
{
    Fixture fx = album(44100, 44100 * 3);
    TempDir dir;
    write_bytes(dir.path + "/a.flac", fx.bytes);
    write_text(dir.path + "/a.cue", cue_sheet("three"));
    write_text(dir.path + "/two.cue", cue_sheet("two_files"));
    const std::string sheet = q(dir.path + "/a.cue"), audio = q(dir.path + "/a.flac");
    struct Case {
        const char *name;
        std::string args, stdin_from;
        int code;
    };
    // One stream cannot serve as sheet and audio together, nor stand for the two FILE lines of the
    // last sheet, so those cases are usage errors with exit code 2.
    const Case cases[] = {
        {"audio", "--cue " + sheet + " -", audio, 0},
        {"sheet_and_file", "--cue - " + audio, sheet, 0},
        {"sheet_names_the_file", "--cue -", sheet, 0}, // its FILE found in the current folder
        {"both", "--cue - -", sheet, 2},
        {"several_files", "--cue " + q(dir.path + "/two.cue") + " -", audio, 2},
    };
    for (const Case &c : cases) {
        const std::string out = dir.path + "/" + c.name;
        // Runs in a subshell from the test's own folder, since a sheet read from standard input
        // has no folder of its own in which to look for its audio.
        CommandResult r = run_command("(cd " + q(dir.path) + " && " + q(MC) + " convert -q " + c.args + " -d " + q(out) +
                                      " < " + c.stdin_from + ")");
        EXPECT_EQ(r.exit_code, c.code) << c.name << r.err;
        if (c.code != 0) {
            EXPECT_FALSE(fs::exists(out)) << c.name;
            continue;
        }
        auto t = tracks_in(out);
        // Track 2 has a border on both sides, so it is right only if the sheet's times were read
        // and both cuts are exact.
        EXPECT_EQ(t["02 - Two.wav"], expected_pcm(fx, 16, 63504, 88788 - 63504)) << c.name;
        EXPECT_EQ(t.size(), 3u) << c.name;
    }
}

// The test command reports track by track, on standard output and in a report file, and writes no
// audio.
TEST(CueSplit, TestChecksEachTrack)
{
    Fixture fx = album(44100, 44100 * 3);
    TempDir dir;
    write_bytes(dir.path + "/a.flac", fx.bytes);
    write_text(dir.path + "/a.cue", cue_sheet("three"));
    Fixture damaged = fx;
    // Alters a byte inside frame 20, samples 81920 to 86016. Track 1 ends well before it and track
    // 3 begins after it.
    damaged.bytes[damaged.frame_offsets[20] + 40] ^= 0x55; // in track 02 (samples 63504 to 88788)
    write_bytes(dir.path + "/damaged.flac", damaged.bytes);
    ASSERT_EQ(run_command("metaflac --set-tag-from-file=CUESHEET=" + q(dir.path + "/a.cue") + " " + q(dir.path + "/damaged.flac")).exit_code, 0);

    CommandResult r = mediaconv("test --cue " + q(dir.path + "/a.cue") + " --report " + q(dir.path + "/r.jsonl"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string a = dir.path + "/a.flac";
    EXPECT_EQ(r.out, a + " [track 01]: ok\n" + a + " [track 02]: ok\n" + a + " [track 03]: ok\n");
    std::vector<uint8_t> bytes = read_file(dir.path + "/r.jsonl");
    std::vector<nlohmann::json> records = lines_of(std::string(bytes.begin(), bytes.end()));
    // The report has one record more than the album has tracks. The loop below reads the track
    // records, which come first in track order.
    ASSERT_EQ(records.size(), 4u);
    for (int t = 0; t < 3; t++) {
        EXPECT_EQ(records[t]["track"], t + 1);
        // Nothing is written when testing, so a track has no output to name.
        EXPECT_TRUE(records[t]["output"].is_null());
        EXPECT_EQ(records[t]["md5"], "ok");
    }
    EXPECT_EQ(records[1]["samples"], 88788 - 63504);

    // A stored sheet; damage in track 02 fails it and the tracks after it.
    r = mediaconv("test --split " + q(dir.path + "/damaged.flac") + " " + q(a));
    EXPECT_EQ(r.exit_code, 1);
    const std::string d = dir.path + "/damaged.flac";
    // Track 1 decoded without error and passes, but the MD5 covers the whole stream and cannot be
    // compared once decoding has stopped.
    EXPECT_NE(r.out.find(d + " [track 01]: ok (MD5 not checked: the stream was not decoded whole)\n" + d +
                         " [track 02]: error: decoding stopped at "),
              std::string::npos)
        << r.out;
    // Track 3 gets a failure line of its own although the damage lies before it.
    EXPECT_NE(r.out.find("in track 02: tracks 02, 03 are not checked\n" + d + " [track 03]: error: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(a + ": ok\n"), std::string::npos) << r.out; // no sheet in it: tested whole
    // Failures are counted by file, so two failed tracks of one album make one failed file.
    EXPECT_NE(r.err.find("mediaconv: 1 of 2 files failed"), std::string::npos) << r.err;
}

// Silence before track 1 is dropped only from a plain split. Choosing track 0 by number brings it
// back.
TEST(CueSplit, SilentHiddenAudioIsKeptWhenAskedForOrStreamed)
{
    // One second of silence before track 1's INDEX 01.
    Fixture fx = album(44100, 44100 * 3, [](unsigned c, uint64_t i) {
        return i < 44100 ? 0 : static_cast<int32_t>((i * (c + 1) * 37) % 2000) - 1000;
    });
    TempDir dir;
    write_bytes(dir.path + "/a.flac", fx.bytes);
    write_text(dir.path + "/a.cue", cue_sheet("hidden"));
    const std::string sheet = q(dir.path + "/a.cue");
    // Not asked for: left out, and a file of its name in the way is no matter.
    fs::create_directories(dir.path + "/d");
    // A one-byte file holds the name track 0 would take. Without -f an attempt to write it would
    // be refused, so exit code 0 and the untouched byte show that it was left alone.
    write_bytes(dir.path + "/d/00.wav", {1});
    CommandResult r = mediaconv("convert -q --cue " + sheet + " -d " + q(dir.path + "/d"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir.path + "/d/00.wav"), std::vector<uint8_t>{1});
    // Asked for, into a file or a stream: its silence is written.
    r = mediaconv("convert -q --cue " + sheet + " --tracks 0 -o " + q(dir.path + "/zero.wav"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(wav_data(dir.path + "/zero.wav"), expected_pcm(fx, 16, 0, 44100));
    r = run_command("(" + q(MC) + " convert -q --cue " + sheet + " --tracks 0 --format raw -o - | wc -c)");
    // Raw output has no header, so the byte count is exactly 44100 samples x 2 channels x 2 bytes
    // = 176400.
    EXPECT_EQ(std::stoll(r.out), 44100 * 4);
    // The range leaves out track 2, so the stream is not decoded whole and the MD5 stays unchecked
    // for both tracks.
    r = mediaconv("test --cue " + sheet + " --tracks 0-1");
    EXPECT_EQ(r.out, dir.path + "/a.flac [track 00]: ok (MD5 not checked: the stream was not decoded whole)\n" + dir.path +
                         "/a.flac [track 01]: ok (MD5 not checked: the stream was not decoded whole)\n");
}

// With several audio files, each has its own MD5 and its own faults, and a record must not take
// over the verdict of a file its track does not use.
TEST(CueSplit, EachFileOfAnAlbumIsJudgedAndNamedOnItsOwn)
{
    Fixture a = album(44100, 44100 * 3), b = album(44100, 44100 * 2, [](unsigned c, uint64_t i) {
        return static_cast<int32_t>((i * (c + 5) * 101) % 3000) - 1500;
    });
    TempDir dir;
    write_bytes(dir.path + "/a.flac", a.bytes);
    write_bytes(dir.path + "/b.flac", b.bytes);
    write_text(dir.path + "/s.cue", cue_sheet("two_files")); // track 03's pregap at the end of a
    const std::string sheet = q(dir.path + "/s.cue");
    // A track of the first file alone: its file is not decoded whole, and nothing is wrong.
    CommandResult r = mediaconv("convert -q --cue " + sheet + " --tracks 1 -d " + q(dir.path + "/one") + " --report -");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Stopping early is the expected course here, so the verdict is "unchecked" and not a failure.
    EXPECT_EQ(lines_of(r.out)[0]["md5"], "unchecked");
    // Each record's verdict is its own files'; a track is of the file its first sample is in.
    r = mediaconv("test --cue " + sheet + " --gaps prepend --report -");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<nlohmann::json> records = lines_of(r.out);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[2]["input"], dir.path + "/a.flac"); // from its INDEX 00 in a
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(records[t]["md5"], "ok") << t;
    // One file damaged: the tracks of the other keep their verdict.
    Fixture damaged = b;
    // Frame 10 of b covers samples 40960 to 45056, across the border between tracks 3 and 4 at
    // 44100. Without --gaps, tracks 1 and 2 lie wholly in a.
    damaged.bytes[damaged.frame_offsets[10] + 30] ^= 0x40;
    write_bytes(dir.path + "/b.flac", damaged.bytes);
    r = mediaconv("test --cue " + sheet + " --report -");
    records = lines_of(r.out);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0]["md5"], "ok");
    EXPECT_EQ(records[1]["md5"], "ok");
    EXPECT_EQ(records[3]["status"], "failed");
    // A file of another layout is named as the one at fault.
    write_bytes(dir.path + "/b.flac", build_flac(1, 16, 44100).bytes);
    r = mediaconv("test --cue " + sheet + " --report -");
    EXPECT_EQ(r.exit_code, 1);
    // The first record names b although a comes first in the sheet, since b is the one that does
    // not fit.
    EXPECT_EQ(lines_of(r.out)[0]["input"], dir.path + "/b.flac") << r.out;
}

// Covers open-ended track lists, bytes behind the last frame, and files in a batch that cannot
// give the track asked for.
TEST(CueSplit, TrackListsFilesWithoutSheetsAndWhatFollowsTheStream)
{
    Fixture fx = album(44100, 44100 * 3);
    TempDir dir;
    write_text(dir.path + "/a.cue", cue_sheet("three"));
    std::vector<uint8_t> junk = fx.bytes;
    // The bytes go behind the last frame before the sheet is stored. Storing it changes only the
    // metadata, so all 3000 must still be reported below.
    junk.insert(junk.end(), 3000, 'J');
    write_bytes(dir.path + "/image.flac", junk);
    ASSERT_EQ(run_command("metaflac --set-tag-from-file=CUESHEET=" + q(dir.path + "/a.cue") + " " + q(dir.path + "/image.flac")).exit_code, 0);
    write_bytes(dir.path + "/plain.flac", fx.bytes);
    // From track 2 on; bytes after the stream said of a split too.
    CommandResult r = mediaconv("convert -q --split --tracks 2- " + q(dir.path + "/image.flac") + " -d " + q(dir.path + "/o") + " --report -");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<nlohmann::json> records = lines_of(r.out);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["track"], 2);
    EXPECT_EQ(records[1]["track"], 3);
    r = mediaconv("test --split " + q(dir.path + "/image.flac"));
    // The extra bytes are told with the last track and leave its verdict at ok.
    EXPECT_NE(r.out.find("[track 03]: ok, 3000 bytes after the end of the stream"), std::string::npos) << r.out;
    // Tracks of a file that holds no sheet: none to give.
    r = mediaconv("convert -q --split --tracks 2 " + q(dir.path + "/plain.flac") + " -d " + q(dir.path + "/p"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("it holds no cue sheet"), std::string::npos) << r.err;
    // In a batch, a track one album lacks fails that album alone.
    write_bytes(dir.path + "/image2.flac", read_file(dir.path + "/image.flac"));
    r = mediaconv("convert -q --split --tracks 3 " + q(dir.path + "/image.flac") + " " + q(dir.path + "/image2.flac") + " " +
                  q(dir.path + "/plain.flac") + " -d " + q(dir.path + "/batch"));
    // plain.flac has no track 3 to give and fails the run as a whole, yet both albums must still
    // have been written.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(fs::exists(dir.path + "/batch/image/03 - Three.wav"));
    EXPECT_TRUE(fs::exists(dir.path + "/batch/image2/03 - Three.wav"));
}

// Covers where a name comes from when the obvious source is missing: the audio file, the input's
// own name or the sheet.
TEST(CueSplit, NamesFromTheSheetForStandardInputAndFilesWithoutOne)
{
    Fixture fx = album(44100, 44100 * 3);
    TempDir dir;
    write_bytes(dir.path + "/a.flac", fx.bytes);
    write_bytes(dir.path + "/a.wav", {'R', 'I', 'F', 'F'}); // what the sheet was written for: no FLAC
    write_text(dir.path + "/a.cue", cue_sheet("three"));
    // The FILE line's a.wav is no FLAC file: a.flac beside it is taken.
    CommandResult r = mediaconv("convert -q --cue " + q(dir.path + "/a.cue") + " -d " + q(dir.path + "/o"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(wav_data(dir.path + "/o/01 - One.wav"), expected_pcm(fx, 16, 0, 63504));
    // {stem} of standard input is the FILE line's.
    r = run_command("(" + q(MC) + " convert -q --cue " + q(dir.path + "/a.cue") + " - -d " + q(dir.path + "/s") +
                    " --name '{stem}-{tracknumber}' < " + q(dir.path + "/a.flac") + ")");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir.path + "/s/a-01.wav"));
    // A file without a sheet takes the name --name makes of its tags, as convert -d does.
    FixtureOptions o = layout_options({"", 2, 16, 44100, 4096, 5000});
    o.comment_blocks = {{"TITLE=Whole", "ALBUM=Alb"}};
    write_bytes(dir.path + "/tagged.flac", build_flac(o).bytes);
    // With no sheet there are no tracks, so --split falls back to the whole file and fills the
    // template from its ALBUM and TITLE comments.
    r = mediaconv("convert -q --split " + q(dir.path + "/tagged.flac") + " -d " + q(dir.path + "/n") + " --name '{album}/{title}'");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir.path + "/n/Alb/Whole.wav"));
}
