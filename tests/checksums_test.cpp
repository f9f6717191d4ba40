// Rip checksums: CRC32 with and without null samples and AccurateRip v1 and v2 of each track,
// against an implementation apart from mediaconv (tests/rip_checksums.py, Python's zlib and a few
// lines of sums), and compared with the logs of EAC, XLD and whipper written here.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Builds FLAC albums from a computed signal, gets the expected checksums of each track from the
// Python script, and holds them against what mediaconv test --checksums reports. Album prepares
// the image, its cue sheet and the expected values; checksums_by_track turns a JSON report into a
// map that can be compared whole. The log writers put the same expected values into the layouts of
// several rippers, some with one value changed, to test both a match and a difference. Track
// bounds are sample positions, start included and end left out, and SHEET, STARTS and the 14 s
// length of the album have to agree.
constexpr uint64_t SECOND = 44100;

// Music-like stereo, with half a second of digital silence at 5 s and now and then a zero value.
int32_t signal(unsigned c, uint64_t i)
{
    // Samples 220500 to 242549, which lie inside track 02 of the album.
    if (i >= 5 * SECOND && i < 5 * SECOND + SECOND / 2)
        return 0;
    // A zero in both channels at once. Tracks last seconds, so each holds many of these, and the
    // CRC without nulls has something to leave out in all of them.
    if (i % 331 == 0)
        return 0;
    // The channels differ in frequency (0.013 and 0.015), so swapped channels change the
    // checksums. The two amplitudes add up to 23000 at most, which fits in 16 bits.
    return static_cast<int32_t>(20000 * std::sin(static_cast<double>(i) * (0.013 + 0.002 * c)) +
                                3000 * std::sin(static_cast<double>(i) * 0.31));
}

Fixture album_fixture(uint64_t seconds)
{
    FixtureOptions o;
    // For 14 seconds this is 617400 samples. Rate, channels and depth stay at the fixture's
    // defaults.
    o.samples = seconds * SECOND;
    o.signal = signal;
    return build_flac(o);
}

// Hidden audio before track 1, and a pregap before track 3 that goes to track 2.
const char *SHEET = "FILE \"a.flac\" WAVE\n"
                    "  TRACK 01 AUDIO\n    INDEX 01 00:01:00\n"
                    "  TRACK 02 AUDIO\n    INDEX 01 00:04:00\n"
                    "  TRACK 03 AUDIO\n    INDEX 00 00:07:00\n    INDEX 01 00:08:00\n"
                    "  TRACK 04 AUDIO\n    INDEX 01 00:11:00\n";
// Track t + 1 runs from STARTS[t] up to STARTS[t + 1], so four tracks need five entries. The first
// second belongs to no track, and track 02 reaches to 8 s because the pregap from 7 s counts as
// its end.
const uint64_t STARTS[] = {1 * SECOND, 4 * SECOND, 8 * SECOND, 11 * SECOND, 14 * SECOND}; // and the end

// What the Python implementation says of samples [from, to) of fx.
json reference(const Fixture &fx, uint64_t from, uint64_t to, bool first, bool last, const std::string &dir)
{
    const std::vector<uint8_t> pcm = expected_pcm(fx, 16, from, to - from);
    const std::string path = dir + "/track.pcm";
    write_bytes(path, pcm);
    // AccurateRip leaves out samples at the very start and end of a disc, so the script has to be
    // told whether this track is the first, the last or both. The same samples give other sums in
    // the middle of a disc.
    const CommandResult r = run_command("python3 " + q(std::string(FLACDEC_SOURCE_DIR) + "/tests/rip_checksums.py") + " " + q(path) +
                                        (first ? " first" : "") + (last ? " last" : ""));
    // An ASSERT cannot be used in a function that returns a value. After a failure here, parsing
    // output that is not JSON throws and ends the test.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
}

std::string hex8(uint32_t v)
{
    // Eight digits with leading zeros and a terminator need 9 bytes. 0x1A becomes 0000001A, the
    // form used in the table and the logs, while the JSON report holds plain numbers.
    char t[12];
    std::snprintf(t, sizeof t, "%08X", v);
    return t;
}

// The records of a --report - run, by track (or, one file a track, by the digit its name ends in).
std::map<int, json> checksums_by_track(const CommandResult &r)
{
    std::map<int, json> by;
    for (const json &rec : lines_of(r.out))
        if (rec.contains("checksums")) {
            // Without a track number the key is the last character of the file name, so one1.flac
            // goes under 1 and t3.flac under 3. A file used this way must have a name that ends in
            // a digit, and two files with the same digit would overwrite each other.
            const std::string stem = fs::path(rec["input"].get<std::string>()).stem().string();
            by[rec.contains("track") && !rec["track"].is_null() ? rec["track"].get<int>() : stem.back() - '0'] = rec["checksums"];
        }
    return by;
}

// An album on disk with its expected values. The folder and the fixture are member initialisers,
// so both are ready when the constructor body writes the files.
struct Album {
    TempDir dir;
    Fixture fx = album_fixture(14);
    std::vector<json> want; // by track, from 1
    Album()
    {
        write_bytes(dir.path + "/a.flac", fx.bytes);
        write_text(dir.path + "/a.cue", SHEET);
        // A null in place 0 makes the index equal to the track number. Loops over this vector
        // therefore start at 1.
        want.push_back(nullptr);
        for (size_t t = 0; t < 4; t++)
            want.push_back(reference(fx, STARTS[t], STARTS[t + 1], t == 0, t == 3, dir.path));
    }
    // Starts with a space because callers append it directly to a command.
    std::string cue() const { return " --cue " + q(dir.path + "/a.cue"); }
};

TEST(Checksums, OneSecondOfSilence)
{
    TempDir dir;
    FixtureOptions o;
    o.samples = SECOND;
    o.signal = [](unsigned, uint64_t) { return 0; };
    Fixture fx = build_flac(o);
    insert_metadata_block(fx, metadata_block(1, std::vector<uint8_t>(2048, 0))); // padding: more than a probe's 1024 bytes
    write_bytes(dir.path + "/s.flac", fx.bytes);
    const CommandResult r = mediaconv("test --checksums " + q(dir.path + "/s.flac"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // One second is 44100 x 4 = 176400 zero bytes, and the first value is their CRC32. Without
    // nulls nothing is left, and the CRC32 of no data is 0. AccurateRip adds up products of sample
    // and position, so silence gives 0 there too.
    EXPECT_NE(r.out.find("track  copy-crc  crc-no-nulls  ar-v1  ar-v2\n01  769282BB  00000000  00000000  00000000\n"),
              std::string::npos) << r.out;
}

TEST(Checksums, EveryTrackOfAnAlbumAsPythonHasThem)
{
    Album a;
    const CommandResult r = mediaconv("test --checksums --report -" + a.cue());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto got = checksums_by_track(r);
    ASSERT_EQ(got.size(), 4u) << r.out; // hidden audio is no track
    for (int t = 1; t <= 4; t++)
        for (const char *key : {"crc32", "crc32_no_nulls", "accuraterip_v1", "accuraterip_v2"})
            EXPECT_EQ(got.at(t)[key], a.want[static_cast<size_t>(t)][key]) << "track " << t << " " << key;
    // The table, on stderr with --report -.
    EXPECT_NE(r.err.find("track  copy-crc  crc-no-nulls  ar-v1  ar-v2\n01  " + hex8(a.want[1]["crc32"]) + "  " +
                         hex8(a.want[1]["crc32_no_nulls"]) + "  " + hex8(a.want[1]["accuraterip_v1"]) + "  " +
                         hex8(a.want[1]["accuraterip_v2"]) + "\n02  "),
              std::string::npos) << r.err;

    // Eight workers, the same values.
    const CommandResult eight = mediaconv("test -j 8 --checksums --report -" + a.cue());
    // Compares the whole maps, so tracks finished in another order must still end up under their
    // own numbers.
    EXPECT_EQ(checksums_by_track(eight), got);

    // The same tracks as files of their own, named in order: one disc, its first and last.
    std::string files;
    for (size_t t = 0; t < 4; t++) {
        FixtureOptions o;
        o.samples = STARTS[t + 1] - STARTS[t];
        const uint64_t from = STARTS[t];
        // Sample 0 of the file is sample from of the album, for example 352800 for track 03, so
        // the separate files hold the same audio as the image. The value is captured by copy
        // because the lambda is kept in the options.
        o.signal = [from](unsigned c, uint64_t i) { return signal(c, from + i); };
        const std::string path = a.dir.path + "/t" + std::to_string(t + 1) + ".flac";
        write_bytes(path, build_flac(o).bytes);
        files += " " + q(path);
    }
    const CommandResult each = mediaconv("test --checksums --report -" + files);
    ASSERT_EQ(each.exit_code, 0) << each.err;
    // Equal to the album's values, including the AccurateRip sums of tracks 1 and 4, which depend
    // on the first and last file being taken as the ends of the disc.
    EXPECT_EQ(checksums_by_track(each), got);

    // A track damaged and decoded through differs, the others do not.
    Fixture broken = a.fx;
    // 264600 / 4096 gives frame 64, which covers samples 262144 to 266239. That is well inside
    // track 02 and after the silence, so the damage hits real signal.
    const size_t frame = 6 * SECOND / 4096; // in track 02
    // The middle of the frame is coded audio, away from the header in front and the CRC at the
    // end.
    broken.bytes[(broken.frame_offsets[frame] + broken.frame_offsets[frame + 1]) / 2] ^= 0x40;
    write_bytes(a.dir.path + "/a.flac", broken.bytes);
    const auto through = checksums_by_track(mediaconv("test --checksums --decode-through-errors --report -" + a.cue()));
    ASSERT_EQ(through.size(), 4u);
    EXPECT_NE(through.at(2)["crc32"], got.at(2)["crc32"]);
    // The other tracks must be identical, so the damaged frame may not shift the audio after it.
    for (int t : {1, 3, 4})
        EXPECT_EQ(through.at(t), got.at(t)) << t;
}

TEST(Checksums, AOneTrackDiscAndWhatIsNotCdAudio)
{
    TempDir dir;
    const Fixture fx = album_fixture(3);
    write_bytes(dir.path + "/one1.flac", fx.bytes);
    // A single track is first and last at once, so samples are left out at both of its ends.
    const json want = reference(fx, 0, 3 * SECOND, true, true, dir.path); // both ends left out
    const auto got = checksums_by_track(mediaconv("test --checksums --report - " + q(dir.path + "/one1.flac")));
    EXPECT_EQ(got.at(1)["accuraterip_v1"], want["accuraterip_v1"]);
    EXPECT_EQ(got.at(1)["accuraterip_v2"], want["accuraterip_v2"]);
    EXPECT_EQ(got.at(1)["crc32"], want["crc32"]);
    // --split of a file that holds no sheet: the same disc of one track, and its row.
    const CommandResult split = mediaconv("test --checksums --split --report - " + q(dir.path + "/one1.flac"));
    EXPECT_EQ(checksums_by_track(split).at(1), got.at(1)) << split.out;
    EXPECT_NE(split.err.find("\n01  " + hex8(want["crc32"]) + "  " + hex8(want["crc32_no_nulls"]) + "  " +
                             hex8(want["accuraterip_v1"]) + "  " + hex8(want["accuraterip_v2"]) + "\n"), std::string::npos)
        << split.err;

    FixtureOptions o;
    // 48000 Hz is not the CD's rate, so the AccurateRip values are null in the report and a dash
    // in the table, not 0, which silence can really produce. The two CRCs do not depend on the
    // rate and are still given.
    o.sample_rate = 48000;
    o.samples = 48000 * 2;
    write_bytes(dir.path + "/dat1.flac", build_flac(o).bytes);
    const CommandResult r = mediaconv("test --checksums --report - " + q(dir.path + "/dat1.flac"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json c = checksums_by_track(r).at(1);
    EXPECT_TRUE(c["accuraterip_v1"].is_null() && c["accuraterip_v2"].is_null()) << c;
    EXPECT_FALSE(c["crc32"].is_null());
    EXPECT_NE(r.err.find("not CD audio"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n01  " + hex8(c["crc32"]) + "  " + hex8(c["crc32_no_nulls"]) + "  -  -\n"), std::string::npos) << r.err;
}

// Writes an EAC log from the expected values. nulls_used chooses both the header line and the CRC
// that goes with it, and changed_track has one bit of its CRC flipped; 0 changes none, since
// tracks count from 1.
std::string eac_log(const std::vector<json> &want, bool nulls_used, int changed_track)
{
    std::string log = "Exact Audio Copy V1.6 from 23. October 2020\n\nEAC extraction logfile from 24. December 2026, 10:00\n\n"
                      "Null samples used in CRC calculations       : " + std::string(nulls_used ? "Yes" : "No") + "\n\n";
    for (size_t t = 1; t < want.size(); t++) {
        uint32_t crc = want[t][nulls_used ? "crc32" : "crc32_no_nulls"];
        if (static_cast<int>(t) == changed_track)
            crc ^= 1;
        log += "Track " + std::string(t < 10 ? " " : "") + std::to_string(t) + "\n\n     Filename C:\\rip\\0" + std::to_string(t) +
               ".wav\n\n     Peak level 98.0 %\n     Test CRC " + hex8(crc) + "\n     Copy CRC " + hex8(crc) + "\n";
        // Track 3 reads as not verified, yet the value in brackets is still the right one for its
        // audio. A reader has to take that one and not the 0BADF00D the database is said to have
        // returned.
        log += t == 3 ? "     Cannot be verified as accurate (confidence 2)  [" + hex8(want[t]["accuraterip_v2"]) +
                            "], AccurateRip returned [0BADF00D]  (AR v2)\n"
                      : "     Accurately ripped (confidence 5)  [" + hex8(want[t]["accuraterip_v2"]) + "]  (AR v2)\n";
        log += "     Copy OK\n\n";
    }
    return log + "No errors occurred\n\nEnd of status report\n";
}

// As EAC wrote before AccurateRip v2: its values (v1) with no "(AR v1)" after them, and no
// "AccurateRip returned" on a track it could not verify.
std::string old_eac_log(const std::vector<json> &want, int changed_track)
{
    std::string log = "Exact Audio Copy V0.99 prebeta 4 from 23. January 2008\n\n";
    for (size_t t = 1; t < want.size(); t++) {
        uint32_t ar = want[t]["accuraterip_v1"];
        // Here the AccurateRip value is changed and the CRC left right, so a difference in the v1
        // sum alone has to be noticed.
        if (static_cast<int>(t) == changed_track)
            ar ^= 1;
        log += "Track " + std::string(t < 10 ? " " : "") + std::to_string(t) + "\n\n     Copy CRC " + hex8(want[t]["crc32"]) + "\n";
        log += t == 3 ? "     Cannot be verified as accurate (confidence 0)  [" + hex8(ar) + "]\n"
                      : "     Accurately ripped (confidence 5)  [" + hex8(ar) + "]\n";
        log += "     Copy OK\n\n";
    }
    return log + "No errors occurred\n\nEnd of status report\n";
}

// Writes the first tracks entries of want, so a smaller number gives a log that lacks the last
// ones.
std::string xld_log(const std::vector<json> &want, size_t tracks)
{
    // The block for the whole disc has a CRC32 line of the same form as the tracks' and a value
    // that is none of theirs. It comes before the first track heading and must not be counted as a
    // track.
    std::string log = "X Lossless Decoder version 20191004 (152.2)\n\nXLD extraction logfile from 2026-12-24 10:00:00 +0000\n\n"
                      "All Tracks\n    CRC32 hash               : 00000000\n\n";
    for (size_t t = 1; t <= tracks; t++)
        log += "Track 0" + std::to_string(t) + "\n    Filename : /rip/0" + std::to_string(t) + ".flac\n\n" +
               "    CRC32 hash               : " + hex8(want[t]["crc32"]) + "\n" +
               "    CRC32 hash (skip zero)   : " + hex8(want[t]["crc32_no_nulls"]) + "\n" +
               "    AccurateRip v1 signature : " + hex8(want[t]["accuraterip_v1"]) + "\n" +
               "        ->Accurately ripped (v1+v2, confidence 3+2/5)\n" +
               "    AccurateRip v2 signature : " + hex8(want[t]["accuraterip_v2"]) + "\n    Statistics\n        Read error : 0\n\n";
    return log;
}

// Both AccurateRip versions have a local and a remote CRC, here equal, under their own headings,
// so a line such as Local CRC gets its meaning from the heading above it.
std::string whipper_log(const std::vector<json> &want)
{
    std::string log = "Log created by: whipper 0.10.0 (internal logger)\nLog creation date: 2026-12-24T10:00:00Z\n\n"
                      "Ripping phase information:\n  Drive: HL-DT-ST\n\nTracks:\n";
    for (size_t t = 1; t < want.size(); t++)
        log += "  " + std::to_string(t) + ":\n    Filename: ./0" + std::to_string(t) + ".flac\n    Peak level: 0.9\n" +
               "    Test CRC: " + hex8(want[t]["crc32"]) + "\n    Copy CRC: " + hex8(want[t]["crc32"]) + "\n" +
               "    AccurateRip v1:\n      Result: Found, exact match\n      Confidence: 5\n      Local CRC: " +
               hex8(want[t]["accuraterip_v1"]) + "\n      Remote CRC: " + hex8(want[t]["accuraterip_v1"]) + "\n" +
               "    AccurateRip v2:\n      Result: Found, exact match\n      Confidence: 4\n      Local CRC: " +
               hex8(want[t]["accuraterip_v2"]) + "\n      Remote CRC: " + hex8(want[t]["accuraterip_v2"]) + "\n    Status: Copy OK\n";
    return log + "\nConclusive status report:\n  AccurateRip summary: Verified\n";
}

// Puts the byte order mark in front and a zero byte after each character, so E becomes 45 00. This
// is right for ASCII text, which is what the log writers produce.
std::string utf16le(const std::string &ascii)
{
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

TEST(Checksums, ComparedWithTheLogsOfEacXldAndWhipper)
{
    Album a;
    // One log and the expected outcome: the exit code and a piece of text to be found in the
    // output.
    struct LogCase {
        const char *name;
        std::string text;
        int exit;
        std::string says;
    };
    // A log that agrees exits with 0. A changed value, a missing track, a text of another kind and
    // a log with no usable checksum exit with 1. In the changed cases the flipped value is
    // expected as the log's and the true one as the value found here.
    const std::vector<LogCase> cases = {
        {"eac", eac_log(a.want, true, 0), 0,
         "track 02: matches the log (copy CRC " + hex8(a.want[2]["crc32"]) + ", AccurateRip v2 " + hex8(a.want[2]["accuraterip_v2"]) + ")"},
        {"eac_without_nulls", eac_log(a.want, false, 0), 0, "track 04: matches the log (copy CRC without nulls " + hex8(a.want[4]["crc32_no_nulls"])},
        {"eac_utf16", utf16le(eac_log(a.want, true, 0)), 0, "track 03: matches the log (copy CRC "},
        {"eac_changed", eac_log(a.want, true, 2), 1,
         "track 02: differs from the log: copy CRC " + hex8(a.want[2]["crc32"].get<uint32_t>() ^ 1) + " in the log, " +
             hex8(a.want[2]["crc32"]) + " here"},
        {"eac_before_v2", old_eac_log(a.want, 0), 0,
         "track 03: matches the log (copy CRC " + hex8(a.want[3]["crc32"]) + ", AccurateRip v1 " + hex8(a.want[3]["accuraterip_v1"]) + ")"},
        {"eac_before_v2_changed", old_eac_log(a.want, 2), 1,
         "track 02: differs from the log: AccurateRip v1 " + hex8(a.want[2]["accuraterip_v1"].get<uint32_t>() ^ 1) + " in the log, " +
             hex8(a.want[2]["accuraterip_v1"]) + " here"},
        {"xld", xld_log(a.want, 4), 0, "track 01: matches the log (copy CRC " + hex8(a.want[1]["crc32"]) + ", CRC without nulls "},
        {"xld_a_track_missing", xld_log(a.want, 3), 1, "the log holds 3 tracks, the sheet 4"},
        {"whipper", whipper_log(a.want), 0, "AccurateRip v1 " + hex8(a.want[4]["accuraterip_v1"]) + ", AccurateRip v2 "},
        {"not_a_log", "Some notes about the rip\n", 1, "not a log of EAC, XLD or whipper"},
        // Found by fuzzing: a number too long for an int ended the run.
        {"a_huge_track_number", "X Lossless Decoder\n\nTrack 0199999999999999999999999\n    CRC32 hash               : 1BB6B01A\n", 1,
         "the XLD log states no checksum of any track"},
    };
    for (const LogCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The file is named after the case, and later parts of this test read eac.log and
        // eac_changed.log again, so those two cases must keep their names and run first.
        const std::string log = a.dir.path + "/" + c.name + ".log";
        write_text(log, c.text);
        const CommandResult r = mediaconv("test --checksums --log " + q(log) + a.cue());
        EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }

    // The report's summary says how the disc compared: a difference is not a run without failures.
    for (const auto &[name, matches] : {std::pair{"eac", true}, std::pair{"eac_changed", false}}) {
        SCOPED_TRACE(name);
        const CommandResult r = mediaconv("test --checksums --report - --log " + q(a.dir.path + "/" + name + ".log") + a.cue());
        // The summary is the last line of the report, after the records of the tracks.
        const json summary = lines_of(r.out).back()["summary"];
        EXPECT_EQ(summary["log"]["kind"], "EAC") << r.out;
        EXPECT_EQ(summary["log"]["matches"], matches) << r.out;
        EXPECT_EQ(summary["log"]["said"].size(), 4u) << r.out;
    }

    // An image cut short in track 03, decoded through: track 04 is on the disc, and not checked.
    {
        TempDir cut;
        Fixture short_fx = a.fx;
        // 396900 / 4096 gives frame 96, which starts at about 8.92 s. What is left ends inside
        // track 03, tracks 01 and 02 stay whole, and nothing of track 04 remains.
        short_fx.bytes.resize(short_fx.frame_offsets[9 * SECOND / 4096]);
        write_bytes(cut.path + "/a.flac", short_fx.bytes);
        write_text(cut.path + "/a.cue", SHEET);
        const CommandResult r = mediaconv("test --checksums --decode-through-errors --log " + q(a.dir.path + "/eac.log") + " --cue " +
                                          q(cut.path + "/a.cue"));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("track 02: matches the log"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("track 03: differs from the log"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("track 04: not checked (its audio could not be decoded)"), std::string::npos) << r.out;
        // This is the start of the message about differing track counts. The sheet still lists
        // four tracks, as the log does, so missing audio must not be reported as a missing track.
        EXPECT_EQ(r.out.find("the log holds"), std::string::npos) << r.out;
    }

    // Some tracks chosen: only those are compared.
    const std::string full = a.dir.path + "/eac.log";
    const CommandResult some = mediaconv("test --checksums --tracks 2 --log " + q(full) + a.cue());
    EXPECT_EQ(some.exit_code, 0) << some.out << some.err;
    EXPECT_NE(some.out.find("track 02: matches the log"), std::string::npos) << some.out;
    // The log still describes four tracks, and those not chosen must neither be listed nor count
    // as a difference.
    EXPECT_EQ(some.out.find("track 01"), std::string::npos) << some.out;

    // A range rip: one Copy CRC, of the whole image (the hidden audio too).
    const std::vector<uint8_t> image = expected_pcm(a.fx, 16);
    write_bytes(a.dir.path + "/image.pcm", image);
    // Python prints the CRC in decimal, and stoul stops at the newline after it. The CRC runs over
    // all 617400 samples, 2469600 bytes, including the first second that belongs to no track.
    const uint32_t crc = std::stoul(run_command("python3 -c \"import zlib,sys; print(zlib.crc32(open(sys.argv[1],'rb').read()))\" " +
                                                q(a.dir.path + "/image.pcm")).out);
    // There are no track headings in this log, so its single Copy CRC has to be compared with the
    // image as a whole.
    write_text(a.dir.path + "/range.log", "Exact Audio Copy V1.6 from 23. October 2020\n\nRange status and errors\n\nSelected range\n\n"
                                          "     Filename C:\\rip\\image.wav\n\n     Copy CRC " + hex8(crc) + "\n     Copy OK\n");
    const CommandResult r = mediaconv("test --checksums --log " + q(a.dir.path + "/range.log") + a.cue());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("the image: matches the log (copy CRC " + hex8(crc) + ")"), std::string::npos) << r.out;
}

TEST(Checksums, WhatCannotBeAsked)
{
    Album a;
    EXPECT_EQ(mediaconv("test --checksums --gaps prepend" + a.cue()).exit_code, 2);
    write_text(a.dir.path + "/x.log", eac_log(a.want, true, 0));
    EXPECT_EQ(mediaconv("test --log " + q(a.dir.path + "/x.log") + " -r --split " + q(a.dir.path)).exit_code, 2);
    // The log is read, never written: it cannot be the report (the rip's log would gain JSON lines).
    const std::vector<uint8_t> before = read_file(a.dir.path + "/x.log");
    // The link has another name but leads to the same file, so comparing the two paths as text
    // would not be enough to refuse it.
    fs::create_symlink(a.dir.path + "/x.log", a.dir.path + "/also.log");
    const CommandResult r = mediaconv("test --log " + q(a.dir.path + "/x.log") + " --report " + q(a.dir.path + "/also.log") + a.cue());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("is the log"), std::string::npos) << r.err;
    // Compared inside EXPECT_TRUE so that a failure does not print the contents of both files.
    EXPECT_TRUE(read_file(a.dir.path + "/x.log") == before);
    // A log that is a folder says so.
    const CommandResult folder = mediaconv("test --log " + q(a.dir.path) + a.cue());
    // Exit code 1, not 2: the command line is well formed, and the failure comes from what the
    // path turns out to be.
    EXPECT_EQ(folder.exit_code, 1);
    EXPECT_NE(folder.err.find(": is a folder"), std::string::npos) << folder.err;
}

} // namespace
