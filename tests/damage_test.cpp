// Damaged files decoded through: every sound frame kept exactly, silence of exactly the samples
// of the frames lost, the map of the damage; against flac -F on the same files, on eight workers
// as on one, and a split with damage in one track.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Damage made to a fixture, and the frames it costs: [first, last] by index.
struct Kind {
    // Goes into the test's name through name_of, so it has to be made of letters, digits and
    // underscores and differ from the other kinds' names.
    const char *name;
    std::function<void(Fixture &)> damage;
    size_t first_frame, last_frame;
    bool missing_end = false; // the frames from first_frame on are gone from the file
};

// The offset one past frame k's last byte: where the next frame starts, or the end of the file for
// the last frame. It holds only while frame_offsets still fits bytes, so an offset must be taken
// before bytes are cut out or the file is shortened.
size_t frame_end(const Fixture &f, size_t k)
{
    return k + 1 < f.frame_offsets.size() ? f.frame_offsets[k + 1] : f.bytes.size();
}

// Bytes in the middle of frame k's audio, past its header.
void scribble(Fixture &f, size_t k, size_t n)
{
    // Starts halfway between the frame's two ends, far from its header, and stops short of the
    // last two bytes. Those are the frame's CRC-16: left as they were, they no longer fit the
    // changed audio. XOR with a value that is not zero changes each byte it touches, and a second
    // scribble over the same bytes would undo the first.
    const size_t at = (f.frame_offsets[k] + frame_end(f, k)) / 2;
    for (size_t i = 0; i < n && at + i < frame_end(f, k) - 2; i++)
        f.bytes[at + i] ^= 0x5A;
}

// The ranges are counted from 0 in a stream of ten frames, so 9 is the short last one. cases()
// picks entries 0 and 4 by position: a kind put in before them changes what is run at the other
// layouts.
const std::vector<Kind> KINDS = {
    {"bytes_in_a_frame", [](Fixture &f) { scribble(f, 5, 64); }, 5, 5},
    {"a_frame_header", [](Fixture &f) { f.bytes[f.frame_offsets[7] + 2] ^= 0x10; }, 7, 7},
    {"one_bit", [](Fixture &f) { f.bytes[(f.frame_offsets[4] + frame_end(f, 4)) / 2] ^= 0x01; }, 4, 4},
    {"bytes_cut_out", [](Fixture &f) {
         // From the middle of frame 3 to the middle of frame 5. About two frames' worth of bytes
         // go, but three frames are lost, since half a frame cannot be decoded: 3, 4 and 5.
         const size_t from = (f.frame_offsets[3] + frame_end(f, 3)) / 2, to = (f.frame_offsets[5] + frame_end(f, 5)) / 2;
         // Both offsets were worked out before this erase, which makes the later entries of
         // frame_offsets stale.
         f.bytes.erase(f.bytes.begin() + static_cast<long>(from), f.bytes.begin() + static_cast<long>(to));
     }, 3, 5},
    {"the_end_cut_off", [](Fixture &f) { f.bytes.resize((f.frame_offsets[8] + frame_end(f, 8)) / 2); }, 8, 9, true},
    {"two_frames_in_a_row", [](Fixture &f) { scribble(f, 2, 16); scribble(f, 3, 16); }, 2, 3},
    {"the_first_frame", [](Fixture &f) { scribble(f, 0, 16); }, 0, 0},
    {"the_last_frame", [](Fixture &f) { scribble(f, 9, 16); }, 9, 9},
};

// One run of the Damaged test: a kind of damage on a stream of this layout. The kind is held by
// value, so a case does not depend on KINDS afterwards.
struct Case {
    Kind kind;
    unsigned channels, bits;
};

// Gives names such as one_bit_2ch_16bit. Channels and bits are needed in it because two of the
// kinds run at three layouts, and googletest wants each name once.
std::string name_of(const ::testing::TestParamInfo<Case> &info)
{
    return std::string(info.param.kind.name) + "_" + std::to_string(info.param.channels) + "ch_" +
           std::to_string(info.param.bits) + "bit";
}

// Twelve cases: the eight kinds in 16-bit stereo, then two of them in six channels and in 8-bit
// mono.
std::vector<Case> cases()
{
    std::vector<Case> all;
    for (const Kind &k : KINDS)
        all.push_back({k, 2, 16});
    // Scribbled bytes and a cut-off end: one whose output keeps its full length and one whose
    // output is shorter. 8 bits matter because silence is another byte value there.
    for (const Kind &k : {KINDS[0], KINDS[4]}) {
        all.push_back({k, 6, 16});
        all.push_back({k, 1, 8});
    }
    return all;
}

constexpr unsigned BLOCK = 4096;
// 37864 samples: frames 0 to 8 are full, and frame 9 holds samples 36864 to 37863.
constexpr uint64_t SAMPLES = BLOCK * 9 + 1000; // ten frames, the last short

class Damaged : public ::testing::TestWithParam<Case> {};

// Decodes one damaged stream to raw PCM and compares it byte by byte with the PCM of the undamaged
// one, so both a lost sound sample and a shifted one show.
TEST_P(Damaged, EverySoundFrameKeptAndSilenceExactlyOverTheLost)
{
    const Case &c = GetParam();
    FixtureOptions o;
    o.channels = c.channels;
    o.bits = c.bits;
    o.block_size = BLOCK;
    o.samples = SAMPLES;
    Fixture fx = build_flac(o);
    // Taken before the damage is made, so it describes the sound stream.
    const std::vector<uint8_t> original = expected_pcm(fx, c.bits);
    // The damage functions index frames up to 9, so the count must be right before one of them
    // runs.
    ASSERT_EQ(fx.frame_offsets.size(), 10u);
    c.kind.damage(fx);
    TempDir dir;
    const std::string in = dir.path + "/in.flac", out = dir.path + "/out.raw";
    write_bytes(in, fx.bytes);

    // Without the option, the first bad frame fails the file, as ever.
    EXPECT_EQ(mediaconv("convert -q " + q(in) + " -o " + q(out)).exit_code, 1);
    EXPECT_FALSE(fs::exists(out));

    // The report goes to standard output and the audio to a file, so r.out can be read as lines of
    // JSON. The exit code stays 1 although a file is written: damage still counts as a failure.
    const CommandResult r = mediaconv("convert -q --decode-through-errors --report - " + q(in) + " -o " + q(out));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::vector<json> recs = lines_of(r.out);
    // One record for the file, then the summary.
    ASSERT_GE(recs.size(), 2u) << r.out;
    EXPECT_EQ(recs[0]["status"], "damaged");
    EXPECT_EQ(recs[0]["md5"], "unchecked");
    EXPECT_EQ(recs[1]["summary"]["damaged"], 1);

    const size_t frame = c.channels * c.bits / 8;
    // Frames to samples, both ends included. Bytes cut out of frames 3 to 5 give 12288 to 24575.
    // The min is for the short last frame: 10 * 4096 would be 40960, past the 37864 samples there
    // are, so last becomes 37863.
    const uint64_t first = c.kind.first_frame * BLOCK, last = std::min<uint64_t>((c.kind.last_frame + 1) * BLOCK, SAMPLES) - 1;
    const json &map = recs[0]["damage"];
    // Neighbouring lost frames must be joined into one range, as for two_frames_in_a_row.
    ASSERT_EQ(map.size(), 1u) << map;
    EXPECT_EQ(map[0]["first_sample"], first);
    EXPECT_EQ(map[0]["last_sample"], c.kind.missing_end ? SAMPLES - 1 : last);
    EXPECT_EQ(map[0]["cause"], c.kind.missing_end ? "missing_end" : "frames");
    EXPECT_NE(r.err.find("damaged: samples " + std::to_string(first) + "-"), std::string::npos) << r.err;

    const std::vector<uint8_t> got = read_file(out);
    // The stated length kept; a missing end is not made up.
    ASSERT_EQ(got.size(), c.kind.missing_end ? first * frame : original.size());
    // 8-bit PCM is written unsigned, so its silence is the middle value, 0x80.
    const uint8_t zero = c.bits == 8 ? 0x80 : 0;
    // Counted rather than checked in the loop, so a shift by one sample gives one message and not
    // many thousands.
    size_t wrong = 0, loud = 0;
    for (size_t i = 0; i < got.size(); i++) {
        const uint64_t sample = i / frame;
        if (sample >= first && sample <= last)
            loud += got[i] != zero;
        else
            wrong += got[i] != original[i];
    }
    EXPECT_EQ(wrong, 0u) << "bytes outside the damage that differ";
    EXPECT_EQ(loud, 0u) << "bytes of the damage that are not silence";

    // flac -F on the same file: the samples we keep that it silences or loses.
    if (c.bits == 16 && !c.kind.missing_end) {
        // Asked for in the layout of our own 16-bit output, signed and little-endian, so samples
        // can be compared as bytes.
        const std::string ref = dir.path + "/flac.raw";
        run_command("flac -s -d -F --force-raw-format --endian=little --sign=signed -o " + q(ref) + " " + q(in));
        const std::vector<uint8_t> theirs = read_file(ref);
        size_t kept_more = 0;
        for (size_t i = 0; i < original.size(); i += frame) {
            // got is as long as original here, as asserted above, so this stays inside it.
            const bool ours = std::equal(got.begin() + static_cast<long>(i), got.begin() + static_cast<long>(i + frame),
                                         original.begin() + static_cast<long>(i));
            // flac's output may be shorter than the original, so its length is checked before its
            // bytes; a sample past its end counts as lost.
            const bool flacs = i + frame <= theirs.size() &&
                               std::equal(theirs.begin() + static_cast<long>(i), theirs.begin() + static_cast<long>(i + frame),
                                          original.begin() + static_cast<long>(i));
            // One direction only: keeping more than flac is fine, keeping less is not.
            EXPECT_TRUE(ours || !flacs) << "flac -F keeps sample " << i / frame << ", we do not";
            kept_more += ours && !flacs;
        }
        RecordProperty("samples_kept_that_flac_F_loses", std::to_string(kept_more));
        std::printf("%s: %zu samples kept that flac -F loses\n", c.kind.name, kept_more);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Damaged, ::testing::ValuesIn(cases()), name_of);

TEST(DamagedThrough, EightWorkersGiveWhatOneGives)
{
    // Long enough for segments, with two damaged stretches, one at a segment's start.
    FixtureOptions o;
    o.block_size = 4096;
    // 529533 samples, a little over 12 s.
    o.samples = 44100 * 12 + 333;
    o.compression = 1;
    Fixture fx = build_flac(o);
    scribble(fx, 40, 32);
    // 220500 / 4096 rounds down to 53, whose samples 217088 to 221183 contain the one at 5 s.
    const size_t at_second_5 = 44100 * 5 / 4096; // the frame a segment starting at 5 s seeks into
    scribble(fx, at_second_5, 32);
    scribble(fx, at_second_5 + 1, 32);
    TempDir dir;
    const std::string in = dir.path + "/in.flac";
    write_bytes(in, fx.bytes);
    std::vector<uint8_t> out[2];
    json map[2];
    for (int k = 0; k < 2; k++) {
        const std::string o_path = dir.path + "/o" + std::to_string(k) + ".wav";
        const CommandResult r = mediaconv(std::string("convert -q --decode-through-errors --report - -j ") + (k ? "8" : "1") + " " +
                                          q(in) + " -o " + q(o_path));
        EXPECT_EQ(r.exit_code, 1) << r.err;
        out[k] = read_file(o_path);
        map[k] = lines_of(r.out)[0]["damage"];
    }
    // Three frames are damaged, but 53 and 54 touch: one range for frame 40 and one for those two.
    EXPECT_EQ(map[0].size(), 2u) << map[0];
    EXPECT_EQ(map[0], map[1]);
    // Compared inside EXPECT_TRUE so that a difference does not print both files.
    EXPECT_TRUE(out[0] == out[1]);
    // test lists every range, not only the first.
    const CommandResult t = mediaconv("test -j 8 --decode-through-errors " + q(in));
    EXPECT_NE(t.out.find("in.flac: damaged (2 ranges)"), std::string::npos) << t.out;
    EXPECT_NE(t.err.find("1 of 1 files failed or damaged"), std::string::npos) << t.err;
}

// fx as a.flac with a sheet of three tracks of 3 s.
void write_album(const std::string &dir, const Fixture &fx)
{
    // The sheet names a.flac without a directory, so the two files must lie side by side. At 44.1
    // kHz the tracks start at samples 0, 132300 and 264600.
    write_bytes(dir + "/a.flac", fx.bytes);
    write_text(dir + "/a.cue", "FILE \"a.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n"
                               "    INDEX 01 00:03:00\n  TRACK 03 AUDIO\n    INDEX 01 00:06:00\n");
}

// Lines without a track, such as the summary, are left out. Indexing the map with a missing track
// would add a null record, so the tests assert its size first.
std::map<int, json> records_by_track(const std::string &report)
{
    std::map<int, json> by;
    for (const json &rec : lines_of(report))
        if (rec.contains("track"))
            by[rec["track"].get<int>()] = rec;
    return by;
}

TEST(DamagedThrough, ASplitKeepsEveryTrackAndNamesTheDamagedOne)
{
    FixtureOptions o;
    o.block_size = 4096;
    o.samples = 44100 * 9;
    Fixture fx = build_flac(o);
    // 176400 / 4096 is 43, so this is frame 44: samples 180224 to 184319, well inside track 02.
    scribble(fx, 44100 * 4 / 4096 + 1, 32); // in track 02 (3 s to 6 s)
    TempDir dir;
    write_album(dir.path, fx);
    const CommandResult r = mediaconv("convert -q --decode-through-errors --report - --cue " + q(dir.path + "/a.cue") + " -d " +
                                      q(dir.path + "/t"));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::map<int, json> by_track = records_by_track(r.out);
    ASSERT_EQ(by_track.size(), 3u) << r.out;
    EXPECT_EQ(by_track[1]["status"], "ok");
    EXPECT_EQ(by_track[2]["status"], "damaged");
    EXPECT_EQ(by_track[2]["damage"][0]["track"], 2);
    EXPECT_EQ(by_track[3]["status"], "ok");
    EXPECT_NE(r.err.find("[track 02, CD sectors "), std::string::npos) << r.err;
    for (const auto &e : fs::directory_iterator(dir.path + "/t"))
        EXPECT_GT(fs::file_size(e.path()), 44100u * 4 * 2) << e.path(); // every track kept
}

TEST(DamagedThrough, ARangeAcrossTwoTracksIsInEachOfTheirRecords)
{
    FixtureOptions o;
    o.block_size = 4096;
    o.samples = 44100 * 9;
    Fixture fx = build_flac(o);
    // Track 01 ends at sample 132299, so one damaged frame is shared: 1228 samples on its side and
    // 2868 on the other.
    scribble(fx, 32, 32); // samples 131072-135167: track 02 begins at 132300
    TempDir dir;
    write_album(dir.path, fx);
    const CommandResult r = mediaconv("test --decode-through-errors --report - --cue " + q(dir.path + "/a.cue"));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The message gives the range whole, while the records split it. A CD sector is 588 samples:
    // 131072 / 588 rounds down to 222 and 135167 / 588 to 229.
    EXPECT_NE(r.err.find("damaged: samples 131072-135167 (4096), 2.97215-3.06501 s [tracks 01-02, CD sectors 222-229]"),
              std::string::npos) << r.err;
    std::map<int, json> by_track = records_by_track(r.out);
    ASSERT_EQ(by_track.size(), 3u) << r.out;
    for (const auto &[track, first, last] : {std::tuple{1, 131072, 132299}, std::tuple{2, 132300, 135167}}) {
        SCOPED_TRACE(track);
        EXPECT_EQ(by_track[track]["status"], "damaged");
        ASSERT_EQ(by_track[track]["damage"].size(), 1u) << by_track[track];
        EXPECT_EQ(by_track[track]["damage"][0]["first_sample"], first);
        EXPECT_EQ(by_track[track]["damage"][0]["last_sample"], last);
        EXPECT_EQ(by_track[track]["damage"][0]["track"], track);
    }
    EXPECT_EQ(by_track[3]["status"], "ok");
}

TEST(DamagedThrough, MeasuredFirstForReplayGainAndStillWritten)
{
    FixtureOptions o;
    o.samples = 44100 * 4;
    Fixture fx = build_flac(o);
    scribble(fx, 20, 32);
    TempDir dir;
    write_bytes(dir.path + "/in.flac", fx.bytes);
    const std::string out = dir.path + "/out.flac";
    const CommandResult r = mediaconv("convert -q --replaygain track --decode-through-errors --report - " + q(dir.path + "/in.flac") +
                                      " -o " + q(out));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(lines_of(r.out)[0]["status"], "damaged");
    ASSERT_TRUE(fs::exists(out)) << r.err;
    // The tag shows that measuring got past the damage; the sample count below shows that the
    // written file kept its full length.
    EXPECT_NE(run_command("metaflac --export-tags-to=- " + q(out)).out.find("REPLAYGAIN_TRACK_GAIN="), std::string::npos);
    EXPECT_EQ(run_command("metaflac --show-total-samples " + q(out)).out, std::to_string(o.samples) + "\n");
}

// The plugin seeks only in a stream that states its length: with none, damage cannot be passed,
// and the file fails as without the option (it was an "ok" of the audio before the damage, the
// rest called bytes after the stream).
TEST(DamagedThrough, AStreamOfNoStatedLengthFailsAtItsDamage)
{
    FixtureOptions o;
    o.samples = SAMPLES;
    o.total_known = false;
    Fixture fx = build_flac(o);
    scribble(fx, 5, 64);
    std::fill(fx.bytes.begin() + 26, fx.bytes.begin() + 42, 0); // and no MD5, as flac writes to a pipe
    TempDir dir;
    const std::string in = dir.path + "/in.flac", out = dir.path + "/out.wav";
    write_bytes(in, fx.bytes);
    for (const std::string &command : {"convert -q -o " + q(out), std::string("test")}) {
        SCOPED_TRACE(command);
        const CommandResult r = mediaconv(command + " --decode-through-errors --report - " + q(in));
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const json rec = lines_of(r.out).at(0);
        EXPECT_EQ(rec["status"], "failed") << r.out;
        EXPECT_EQ(rec["error"]["class"], "decode") << r.out;
        // Frame 5 starts at sample 5 * 4096 = 20480, which is 0.4644 s at 44.1 kHz.
        EXPECT_NE(rec["error"]["message"].get<std::string>().find("decoding stopped at 0.4644 s (sample 20480): the stream states no length"),
                  std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(out));
    // Its tracks say it too.
    write_album(dir.path, fx);
    // The damage lies in track 01, and as decoding cannot go on past it, the tracks after it are
    // named along with it.
    const CommandResult r = mediaconv("test --decode-through-errors --cue " + q(dir.path + "/a.cue"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("in track 01 (the stream states no length, so decoding cannot go on past damage): tracks 01, 02, 03 are"),
              std::string::npos) << r.out << r.err;
}

TEST(DamagedThrough, TracksInsideAMissingEndFail)
{
    FixtureOptions o;
    o.block_size = 4096;
    o.samples = 44100 * 9;
    Fixture fx = build_flac(o);
    // The cut falls exactly where frame 53 starts, at sample 217088, so the frames left are whole
    // and only the stated length shows that audio is gone.
    fx.bytes.resize(fx.frame_offsets[44100 * 5 / 4096]); // cut inside track 02: track 03 is gone
    TempDir dir;
    write_album(dir.path, fx);
    const CommandResult r = mediaconv("test --decode-through-errors --report - --cue " + q(dir.path + "/a.cue"));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::map<int, json> by_track = records_by_track(r.out);
    ASSERT_EQ(by_track.size(), 3u) << r.out;
    EXPECT_EQ(by_track[1]["status"], "ok");
    EXPECT_EQ(by_track[2]["status"], "damaged");
    EXPECT_EQ(by_track[2]["damage"][0]["cause"], "missing_end");
    // Track 02 still has its beginning and is damaged; track 03, from sample 264600, has no audio
    // at all, so it fails instead.
    EXPECT_EQ(by_track[3]["status"], "failed");
    EXPECT_EQ(by_track[3]["error"]["class"], "short");
}

} // namespace
