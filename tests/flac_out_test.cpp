// FLAC out: bit-exact at every layout, STREAMINFO, seek table and padding, every comment and
// picture carried, the rules for tracks and clips, streams, complete outputs, levels, albums on
// several workers. Read back with flac and metaflac.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "tests/cue_sheets.h"
#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// What flac -d makes of a FLAC file, as raw PCM in the packets' layout (8-bit unsigned).
std::vector<uint8_t> decoded(const std::string &flac, unsigned bits)
{
    TempDir dir;
    const std::string raw = dir.path + "/d.raw";
    // Raw output has no header, so the bytes compare directly with expected_pcm. FLAC holds 8-bit
    // samples signed, which is why that depth asks for unsigned output.
    EXPECT_EQ(run_command("flac -s -d --force-raw-format --endian=little --sign=" + std::string(bits == 8 ? "unsigned" : "signed") +
                          " -o " + q(raw) + " " + q(flac)).exit_code, 0) << flac;
    return read_file(raw);
}

// The comments metaflac reads, one a line.
std::vector<std::string> tags_of(const std::string &flac)
{
    std::vector<std::string> out;
    // Without conversion the bytes come out as stored, whatever the locale.
    const std::string text = run_command("metaflac --no-utf8-convert --export-tags-to=- " + q(flac)).out;
    size_t start = 0;
    // A value with a line break becomes two entries: COMMENT=two and then lines. Comparing two
    // files still works, since both are split in the same way.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

std::string metaflac(const std::string &args, const std::string &flac)
{
    std::string out = run_command("metaflac " + args + " " + q(flac)).out;
    // Trailing line breaks go, so that a single printed value can be compared with a plain string.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(FlacOut, EveryLayoutRoundTripsWithItsStreamInfo)
{
    // The rows vary channels, depth, rate and block size. None of the lengths is a multiple of its
    // block size, so each stream ends in a short block: 20000 samples leave 3616 after four blocks
    // of 4096.
    const Layout layouts[] = {
        {"mono8_8k", 1, 8, 8000, 4096, 20000},         {"stereo16_44k", 2, 16, 44100, 4096, 100000},
        {"six16_48k", 6, 16, 48000, 4096, 50000},      {"eight16_96k", 8, 16, 96000, 4096, 70000},
        {"stereo8_192k", 2, 8, 192000, 4096, 400000},  {"stereo16_11025", 2, 16, 11025, 1152, 30000},
        {"three16_22050", 3, 16, 22050, 4096, 30000},  {"stereo16_odd_rate", 2, 16, 44101, 4096, 50000}, // outside the subset
    };
    TempDir dir;
    for (const Layout &l : layouts) {
        Fixture fx = build_flac(layout_options(l));
        const std::string in = dir.path + "/" + l.name + ".flac", out = dir.path + "/" + l.name + ".out.flac";
        write_bytes(in, fx.bytes);
        CommandResult r = mediaconv("convert -q -j 4 " + q(in) + " -o " + q(out));
        ASSERT_EQ(r.exit_code, 0) << l.name << r.err;
        EXPECT_EQ(decoded(out, l.bits), expected_pcm(fx, l.bits)) << l.name;
        EXPECT_EQ(metaflac("--show-total-samples", out), std::to_string(l.samples)) << l.name;
        // FLAC's MD5 is taken over the unencoded samples, so it matches even where the two
        // encoders' frames differ.
        EXPECT_EQ(metaflac("--show-md5sum", out), metaflac("--show-md5sum", in)) << l.name; // the same samples
        EXPECT_EQ(metaflac("--show-sample-rate", out), std::to_string(l.rate)) << l.name;
        const std::string blocks = run_command("metaflac --list " + q(out)).out;
        EXPECT_NE(blocks.find("type: 3 (SEEKTABLE)"), std::string::npos) << l.name;
        // Matching the three lines as one string ties the last flag and the length to the same
        // PADDING block.
        EXPECT_NE(blocks.find("type: 1 (PADDING)\n  is last: true\n  length: 8192"), std::string::npos) << l.name << blocks;
        // Tests the whole stream with flac itself, including the frame checksums and the stored
        // MD5.
        EXPECT_EQ(run_command("flac -s -t " + q(out)).exit_code, 0) << l.name;
    }
}

TEST(FlacOut, EveryCommentAndPictureIsCarried)
{
    TempDir dir;
    FixtureOptions o = layout_options({"", 6, 16, 44100, 4096, 30000});
    // Covers a repeated name, text beyond ASCII and a line break in a value. The mask 0x60F has
    // six bits set, one for each of the six channels.
    o.comment_blocks = {{"ARTIST=A1", "ARTIST=A2", "TITLE=Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "COMMENT=two\nlines",
                         "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x60F", "REPLAYGAIN_TRACK_GAIN=-3.00 dB", "REPLAYGAIN_ALBUM_GAIN=-2.00 dB"}};
    const std::string in = dir.path + "/in.flac";
    write_bytes(in, build_flac(o).bytes);
    // Nine bytes are enough: the import below states type and dimensions itself, so metaflac need
    // not parse an image.
    const std::vector<uint8_t> cover = {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5};
    write_bytes(dir.path + "/cover.png", cover);
    ASSERT_EQ(run_command("metaflac --import-picture-from=" + q("3|image/png|front|10x10x24|" + dir.path + "/cover.png") + " " + q(in)).exit_code, 0);
    ASSERT_EQ(run_command("metaflac --import-picture-from=" + q("4|image/png|back|10x10x24|" + dir.path + "/cover.png") + " " + q(in)).exit_code, 0);
    const std::string out = dir.path + "/out.flac";
    ASSERT_EQ(mediaconv("convert -q " + q(in) + " -o " + q(out)).exit_code, 0);
    EXPECT_EQ(tags_of(out), tags_of(in)); // every one, in order, byte for byte
    EXPECT_NE(metaflac("--show-vendor-tag", out).find("libFLAC"), std::string::npos);
    // Block 0 is STREAMINFO, and the pictures are expected as blocks 3 and 4, front first as they
    // were imported. Both hold the same bytes, so the list below is what tells their types apart.
    for (int block : {0, 1}) {
        const std::string png = dir.path + "/p" + std::to_string(block) + ".png";
        ASSERT_EQ(run_command("metaflac --block-number=" + std::to_string(block + 3) + " --export-picture-to=" + q(png) + " " + q(out)).exit_code, 0)
            << run_command("metaflac --list " + q(out)).out;
        EXPECT_EQ(read_file(png), cover);
    }
    const std::string list = run_command("metaflac --list --block-type=PICTURE " + q(out)).out;
    EXPECT_NE(list.find("type: 3 (Cover (front))"), std::string::npos) << list;
    EXPECT_NE(list.find("type: 4 (Cover (back))"), std::string::npos) << list;
    // A clip: not the whole file's track gain; the album's stays.
    const std::string clip = dir.path + "/clip.flac";
    ASSERT_EQ(mediaconv("convert -q --start 0.1 " + q(in) + " -o " + q(clip)).exit_code, 0);
    std::vector<std::string> expected = tags_of(in);
    // Takes out just the track gain and leaves the order of the rest, so the comparison also shows
    // that nothing else moved or went missing.
    std::erase(expected, "REPLAYGAIN_TRACK_GAIN=-3.00 dB");
    EXPECT_EQ(tags_of(clip), expected);
    // Without tags: the speaker layout alone, and no picture.
    const std::string bare = dir.path + "/bare.flac";
    ASSERT_EQ(mediaconv("convert -q --no-tags " + q(in) + " -o " + q(bare)).exit_code, 0);
    // The mask says which speakers the six channels belong to, so it describes the audio and
    // survives --no-tags.
    EXPECT_EQ(tags_of(bare), std::vector<std::string>{"WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x60F"});
    EXPECT_EQ(run_command("metaflac --list --block-type=PICTURE " + q(bare)).out, "");
}

TEST(FlacOut, TracksTakeTheirFieldsFromTheSheet)
{
    TempDir dir;
    // Three seconds, which the sheet splits at 00:01:00 (minutes, seconds, frames), that is at
    // sample 44100: one second for track 1 and two for track 2.
    FixtureOptions o = layout_options({"", 2, 16, 44100, 4096, 44100 * 3});
    o.compression = 1;
    // Fields the sheet replaces, such as GENRE, sit among ones it does not know, such as LABEL, so
    // that both the values and the order of the result can be checked.
    o.comment_blocks = {{"TITLE=Image Title", "ARTIST=Image Artist", "GENRE=Image Genre", "LABEL=Kept", "TRACKNUMBER=9",
                         "ISRC=XX0000000000", "REPLAYGAIN_TRACK_PEAK=0.9", "REPLAYGAIN_ALBUM_PEAK=0.95"}};
    Fixture fx = build_flac(o);
    write_bytes(dir.path + "/a.flac", fx.bytes);
    // The first PERFORMER stands before any track and counts for the album; track 02 has its own.
    // Only track 01 has an ISRC.
    write_text(dir.path + "/a.cue", "REM GENRE Rock\nREM DATE 1999\nREM DISCNUMBER 2\nPERFORMER \"Band\"\nSONGWRITER \"Writer\"\n"
                                    "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n    ISRC ABCDE1234567\n"
                                    "    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    TITLE \"Two\"\n    PERFORMER \"Guest\"\n"
                                    "    INDEX 01 00:01:00\n");
    // The sheet is stored in the image as well, as a CUESHEET comment, which must not turn up
    // among the tags of a track.
    ASSERT_EQ(run_command("metaflac --set-tag-from-file=CUESHEET=" + q(dir.path + "/a.cue") + " " + q(dir.path + "/a.flac")).exit_code, 0);
    CommandResult r = mediaconv("convert -q --split " + q(dir.path + "/a.flac") + " --format flac -d " + q(dir.path + "/t"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A field of the file keeps its place, new ones follow; TITLE, TRACKNUMBER and ISRC are the
    // sheet's alone, the image's TITLE the album's; no cue sheet, no track peak.
    EXPECT_EQ(tags_of(dir.path + "/t/01 - One.flac"),
              (std::vector<std::string>{"TITLE=One", "ARTIST=Band", "GENRE=Rock", "LABEL=Kept", "TRACKNUMBER=1",
                                        "ISRC=ABCDE1234567", "REPLAYGAIN_ALBUM_PEAK=0.95", "ALBUM=Image Title", "ALBUMARTIST=Band",
                                        "TRACKTOTAL=2", "DATE=1999", "DISCNUMBER=2", "COMPOSER=Writer"}));
    // The sheet gives this track no ISRC, and the image's must not fill the gap. ARTIST is the
    // track's own performer, while ALBUMARTIST stays with the album's.
    EXPECT_EQ(tags_of(dir.path + "/t/02 - Two.flac"),
              (std::vector<std::string>{"TITLE=Two", "ARTIST=Guest", "GENRE=Rock", "LABEL=Kept", "TRACKNUMBER=2",
                                        "REPLAYGAIN_ALBUM_PEAK=0.95", "ALBUM=Image Title", "ALBUMARTIST=Band", "TRACKTOTAL=2",
                                        "DATE=1999", "DISCNUMBER=2", "COMPOSER=Writer"}));
    // From sample 44100 to the end, so a cut that is off by a single sample would show.
    EXPECT_EQ(decoded(dir.path + "/t/02 - Two.flac", 16), expected_pcm(fx, 16, 44100));
    EXPECT_EQ(metaflac("--show-total-samples", dir.path + "/t/01 - One.flac"), "44100");
}

TEST(FlacOut, StreamsCompleteOutputsAndLevels)
{
    TempDir dir;
    Fixture fx = build_flac(layout_options({"", 2, 16, 44100, 4096, 200000}));
    const std::string in = dir.path + "/in.flac";
    write_bytes(in, fx.bytes);
    // To a pipe: flac -d reads it back; no seek table, the MD5 left unset.
    const std::string piped = dir.path + "/piped.flac";
    // Going through cat makes standard output a pipe, where the encoder cannot go back to fill in
    // the header. The exit code is that of cat, so it is the decoding below that shows the
    // conversion worked.
    ASSERT_EQ(run_command("(" + q(MC) + " convert -q " + q(in) + " -o - --format flac | cat > " + q(piped) + ")").exit_code, 0);
    EXPECT_EQ(decoded(piped, 16), expected_pcm(fx, 16));
    // The total has to be in the header from the start here, so it comes from what the input
    // states.
    EXPECT_EQ(metaflac("--show-total-samples", piped), "200000");
    // All zeros is how FLAC marks an MD5 that was not computed.
    EXPECT_EQ(metaflac("--show-md5sum", piped), "00000000000000000000000000000000");
    // Levels: 0 is larger than 8, and both are the samples.
    const std::string l0 = dir.path + "/l0/in.flac", l8 = dir.path + "/l8/in.flac";
    // The two runs write the same file name, so each level gets a directory of its own.
    for (const char *level : {"0", "8"})
        ASSERT_EQ(mediaconv("convert -q --compression-level " + std::string(level) + " " + q(in) + " --format flac -d " +
                            q(dir.path + "/l" + level)).exit_code, 0);
    EXPECT_GT(fs::file_size(l0), fs::file_size(l8));
    EXPECT_EQ(decoded(l8, 16), expected_pcm(fx, 16));
    // Complete at another level: left as it is. Cut short: done again.
    CommandResult r = mediaconv("convert -q --skip-existing " + q(in) + " --format flac -d " + q(dir.path + "/l0") + " --report -");
    EXPECT_EQ(lines_of(r.out)[0]["status"], "skipped");
    // Losing 500 bytes damages the end of the audio while the header still states all 200000
    // samples, so a look at the header alone would not notice.
    fs::resize_file(l0, fs::file_size(l0) - 500);
    r = mediaconv("convert -q --skip-existing " + q(in) + " --format flac -d " + q(dir.path + "/l0") + " --report -");
    EXPECT_EQ(lines_of(r.out)[0]["status"], "ok");
    EXPECT_EQ(decoded(l0, 16), expected_pcm(fx, 16));
    // Options of another format are usage errors; FLAC's name is no longer refused.
    EXPECT_EQ(mediaconv("convert -q --compression-level 3 " + q(in) + " -o " + q(dir.path + "/x.wav")).exit_code, 2);
    EXPECT_EQ(mediaconv("convert -q --compression-level 9 " + q(in) + " -o " + q(dir.path + "/x.flac")).exit_code, 2);
    // The format is taken from the extension whatever its case.
    EXPECT_EQ(mediaconv("convert -q " + q(in) + " -o " + q(dir.path + "/X.FLAC")).exit_code, 0);
    EXPECT_EQ(decoded(dir.path + "/X.FLAC", 16), expected_pcm(fx, 16));
}

TEST(FlacOut, AnAlbumOnEightWorkersIsWhatOneWrites)
{
    // Ten tracks, encoded side by side: byte for byte what one worker writes, and the tracks'
    // samples exactly.
    FixtureOptions o = layout_options({"", 2, 16, 44100, 4096, 44100 * 20});
    o.compression = 0;
    Fixture fx = build_flac(o);
    TempDir dir;
    write_bytes(dir.path + "/a.flac", fx.bytes);
    std::string sheet = "FILE \"a.wav\" WAVE\n";
    // Track t starts at (t - 1) * 2 seconds. Up to track 5 that is one digit and needs a leading
    // zero; track 6 starts at 10.
    for (int t = 1; t <= 10; t++)
        sheet += "  TRACK " + std::string(t < 10 ? "0" : "") + std::to_string(t) + " AUDIO\n    INDEX 01 00:" +
                 (t <= 5 ? "0" : "") + std::to_string((t - 1) * 2) + ":00\n";
    write_text(dir.path + "/a.cue", sheet);
    // One map per run, from file name to content: by[0] for one worker, by[1] for eight.
    std::map<std::string, std::vector<uint8_t>> by[2];
    for (int k = 0; k < 2; k++) {
        const std::string out = dir.path + (k ? "/eight" : "/one");
        CommandResult r = mediaconv("convert -q -j " + std::string(k ? "8" : "1") + " --cue " + q(dir.path + "/a.cue") +
                                    " --format flac -d " + q(out) + " --report -");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        for (const auto &rec : lines_of(r.out)) {
            // Report lines without an md5 field are passed over; where there is one, it has to be
            // ok.
            if (rec.contains("md5")) {
                EXPECT_EQ(rec["md5"], "ok");
            }
        }
        for (const auto &e : fs::directory_iterator(out))
            by[k][e.path().filename().string()] = read_file(e.path().string());
    }
    // Two empty maps would be equal as well, so the count is checked before the comparison.
    ASSERT_EQ(by[0].size(), 10u);
    EXPECT_TRUE(by[0] == by[1]);
    // Two seconds per track: track 5 is the 88200 samples from 352800 on.
    for (int t = 1; t <= 10; t++)
        EXPECT_EQ(decoded(dir.path + "/eight/" + (t < 10 ? "0" : "") + std::to_string(t) + ".flac", 16),
                  expected_pcm(fx, 16, static_cast<uint64_t>((t - 1) * 2 * 44100), 2 * 44100))
            << t;
    // Damage in track 05 keeps the four before it, on eight workers as on one.
    Fixture damaged = fx;
    // The flipped bit breaks the frame's checksum. Track 05 runs from 8 to 10 seconds, so the
    // damage falls inside it. fx itself stays intact, as this is a copy.
    damaged.bytes[damaged.frame_offsets[100] + 50] ^= 0x10; // 100 x 4096 samples: 9.3 s in
    write_bytes(dir.path + "/a.flac", damaged.bytes);
    for (const char *j : {"1", "8"}) {
        const std::string out = dir.path + "/damaged" + j;
        CommandResult r = mediaconv("convert -q -j " + std::string(j) + " --cue " + q(dir.path + "/a.cue") + " --format flac -d " + q(out));
        EXPECT_EQ(r.exit_code, 1) << j;
        EXPECT_NE(r.err.find("in track 05: tracks 05, 06, 07, 08, 09, 10 are not written"), std::string::npos) << j << r.err;
        // Reading the directory also shows that no partial or temporary file is left behind for
        // tracks 05 to 10.
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(out))
            names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"01.flac", "02.flac", "03.flac", "04.flac"})) << j;
    }
}

} // namespace
