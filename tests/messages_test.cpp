// What a user reads: usage errors, a sentence for each mistake, escaped names, progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/cue_sheets.h"
#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// Runs mediaconv as a user would and checks its exit status, stdout and stderr: in these tests 2
// marks a mistake in the arguments and 1 a run that failed. Inputs are FLAC streams built in
// memory, some damaged on purpose, and written to temporary files. Plain runs go through
// mediaconv(args); run_command takes a shell line where a test needs a pipe, a mount, a closed
// descriptor or a terminal. The tests share no state, so they can run in any order. Some skip
// themselves when the machine lacks a tool or a right they need.
TEST(App, UsageErrorsExitTwo)
{
    // The first entry gives no arguments at all. The test creates none of the files named here, so
    // the arguments must be turned down on their own account: a missing input would be status 1,
    // not 2.
    for (const char *args : {"", "nosuchcommand", "convert", "convert a.flac", "convert a.flac -o x.wav --format ogg",
                             "--codepage no-such-cp formats", "convert a.flac b.flac -o x.wav"})
        EXPECT_EQ(mediaconv(args).exit_code, 2) << args;
}

TEST(Messages, ASentenceForEachMistake)
{
    Fixture fx = fixture();
    TempFile in(fx.bytes);
    TempDir dir;
    // The link points at its own name, so following it never ends and opening it fails with ELOOP.
    fs::create_symlink("loop", dir.path + "/loop");
    const std::string out = " -o " + dir.path + "/o.wav";
    struct Case {
        std::string args;
        int exit_code;
        std::string err; // the whole of stderr
    };
    // File systems on Linux commonly stop a name at 255 bytes, so 300 gives ENAMETOOLONG before it
    // matters whether the file exists.
    const std::string long_name(300, 'n');
    // The first four fail on what they find on disk and exit with 1, the last three on an option's
    // value and exit with 2. The whole of stderr is compared, so an extra line fails a case too.
    const Case cases[] = {
        {"info " + dir.path + "/loop", 1, "mediaconv: " + dir.path + "/loop: Too many levels of symbolic links\n"},
        {"info " + long_name, 1, "mediaconv: " + long_name + ": File name too long\n"},
        {"info " + q(in.path) + "/x", 1, "mediaconv: " + in.path + "/x: Not a directory\n"},
        {"--plugins " + dir.path + " info " + q(in.path), 1, "mediaconv: no plugins loaded from " + dir.path + "\n"},
        {"convert -j abc " + q(in.path) + out, 2, "mediaconv: -j takes a whole number from 1, not 'abc'\n"},
        {"convert -j 0 " + q(in.path) + out, 2, "mediaconv: -j takes a whole number from 1, not 0\n"},
        {"convert --start -1 " + q(in.path) + out, 2,
         "mediaconv: --start takes seconds as a decimal number, 0 or more (such as 90 or 1.5), not '-1'\n"},
    };
    for (const Case &c : cases) {
        CommandResult r = mediaconv(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    // strtod would accept the first four of these, and the last has a decimal comma. The option
    // takes plain digits and a point only.
    for (const char *value : {"0x10", "nan", "inf", "1e3", "1,5"}) {
        CommandResult r = mediaconv(std::string("convert --start ") + value + " " + q(in.path) + out);
        EXPECT_EQ(r.exit_code, 2) << value;
        EXPECT_NE(r.err.find("takes seconds as a decimal number"), std::string::npos) << r.err;
    }
    // Each refused convert above named this file, and none of them may have created it.
    EXPECT_FALSE(fs::exists(dir.path + "/o.wav"));

    // Escapes in tags and names are shown, not played; an unknown length is "unknown".
    FixtureOptions o;
    o.samples = 5000;
    o.total_known = false;
    // ESC ] 0 ; ... BEL sets a terminal's title, and C2 9B is UTF-8 for U+009B, which some
    // terminals obey like ESC [. The second literal is split because a hex escape takes in as many
    // hex digits as follow: "\x9B2J" would read the 2 as part of the number.
    o.comment_blocks = {{"TITLE=\x1b]0;owned\x07", "ARTIST=\xC2\x9B" "2J"}};
    // The file name holds a colour sequence, so the line that prints the name is tested as well as
    // the tags.
    std::string odd = dir.path + "/a\x1b[31mb.flac";
    std::FILE *f = std::fopen(odd.c_str(), "wb");
    Fixture unknown = build_flac(o);
    std::fwrite(unknown.bytes.data(), 1, unknown.bytes.size(), f);
    std::fclose(f);
    CommandResult text = mediaconv("info " + q(odd));
    ASSERT_EQ(text.exit_code, 0) << text.err;
    // No raw ESC may get through. The checks below want each such byte as \x and two capital hex
    // digits, so the one character U+009B comes out as two escapes, \xC2\x9B.
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("a\\x1B[31mb.flac"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("title:    \\x1B]0;owned\\x07"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("author:   \\xC2\\x9B2J"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("duration: unknown"), std::string::npos) << text.out;
    // JSON output is an array with this file's entry at index 0. An unknown length is null there,
    // so a script cannot take it for a length of 0.
    CommandResult json = mediaconv("info --json " + q(odd));
    EXPECT_TRUE(nlohmann::json::parse(json.out)[0]["duration_us"].is_null());
}

TEST(Messages, ProgressBarStopsAtAHundredAndClearsBeforeAMessage)
{
    if (run_command("command -v script").exit_code != 0)
        GTEST_SKIP() << "needs script(1) for a terminal";
    TempDir dir;
    // Frames holding forty times the stated total, and a damaged file, on a terminal.
    Fixture fx = fixture(2, 16, 40000);
    // The header of this copy states 1000 samples while the frames hold 40000, so progress
    // measured against the header would pass 100% after the first 1000.
    Fixture lying = fx;
    set_streaminfo_total(lying.bytes, 1000);
    Fixture bad = fx;
    // This is the last byte of the fifth frame, part of its CRC-16. One flipped bit spoils that
    // frame, while the four before it still decode and can move the bar.
    bad.bytes[bad.frame_offsets[5] - 1] ^= 1;
    TempFile l(lying.bytes), b(bad.bytes);
    // script runs the command on a pseudo-terminal, where stdout and stderr arrive mixed in r.out;
    // -e hands back the command's exit status. The path is quoted twice because two shells read
    // it: ours and the one script starts.
    auto on_terminal = [&](const std::string &args) {
        return run_command("script -qfec " + q(q(MC) + " " + args) + " " + dir.path + "/typescript");
    };
    CommandResult r = on_terminal("convert " + q(l.path) + " -o " + dir.path + "/l.raw");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("100%"), std::string::npos) << r.out;
    for (size_t at = r.out.find('%'); at != std::string::npos; at = r.out.find('%', at + 1))
        EXPECT_LE(std::atoi(r.out.substr(at - 3, 3).c_str()), 100) << r.out;
    r = on_terminal("convert " + q(b.path) + " -o " + dir.path + "/b.raw");
    EXPECT_EQ(r.exit_code, 1);
    // The carriage return goes to the start of the line and ESC [ K erases the rest, so no piece
    // of the bar is left around the message.
    EXPECT_NE(r.out.find("\r\x1b[Kmediaconv: " + b.path + ": decoding stopped"), std::string::npos) << r.out;
}

TEST(Messages, AStreamThatEndsEarlySaysWhere)
{
    Fixture fx = build_flac(2, 16, 20000);
    set_streaminfo_total(fx.bytes, 30000);
    // Bytes 26 to 41 are STREAMINFO's MD5: 4 bytes of marker, 4 of block header and 18 of other
    // fields come first. Zeros mean no MD5 is given, which leaves the length as the only thing to
    // complain about.
    std::fill(fx.bytes.begin() + 26, fx.bytes.begin() + 42, 0);
    TempFile in(fx.bytes);
    TempDir dir;
    CommandResult r = mediaconv("convert -q " + q(in.path) + " -o " + q(dir.path + "/o.wav"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mediaconv: " + in.path + ": the stream ends at sample 20000 of the 30000 its header states\n");
    // Neither the output nor a temporary beside it may remain.
    EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(Messages, NamesAreEscapedAndPluginLinesComeFirst)
{
    TempFile in(build_flac(2, 16, 5000).bytes);
    TempDir dir;
    const std::string odd = dir.path + "/out\x1b[2J.wav";
    // The output exists already and -f is not given, so the run must refuse and print the name,
    // which holds the sequence that clears a screen.
    write_file(odd, {1, 2, 3});
    CommandResult r = mediaconv("convert -q " + q(in.path) + " -o " + q(odd));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("out\\x1B[2J.wav exists"), std::string::npos) << r.err;

    // The plugin's line reaches stderr when it is printed, before mediaconv's own.
    Fixture fx = build_flac(2, 16, 20000);
    // The last byte of the first frame belongs to its CRC-16, so decoding meets the damage at once
    // and the plugin reports it.
    fx.bytes[fx.frame_offsets[1] - 1] ^= 1;
    TempFile bad(fx.bytes);
    CommandResult b = mediaconv("convert -q " + q(bad.path) + " -o " + q(dir.path + "/b.wav"));
    EXPECT_EQ(b.exit_code, 1);
    const size_t plugin = b.err.find("ERROR: got error callback"), ours = b.err.find("mediaconv: ");
    ASSERT_NE(plugin, std::string::npos) << b.err;
    EXPECT_LT(plugin, ours) << b.err;

    // Untagged files show no empty tag lines.
    CommandResult info = mediaconv("info " + q(in.path));
    for (const char *line : {"title:", "author:", "year:", "track:"})
        EXPECT_EQ(info.out.find(line), std::string::npos) << line << info.out;
}

TEST(Messages, TheyNameTheOutputAndTheRealCause)
{
    TempDir dir;
    Fixture fx = album(44100, 44100 * 3);
    write_bytes(dir.path + "/a.flac", fx.bytes);
    write_text(dir.path + "/a.cue", cue_sheet("three"));
    // A folder that cannot be made: which one, and why.
    write_bytes(dir.path + "/afile", {1});
    // The path asked for is afile/sub, but what stands in the way is afile, so the message must
    // name that part.
    CommandResult r = mediaconv("convert -q " + q(dir.path + "/a.flac") + " -d " + q(dir.path + "/afile/sub"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot make the folder " + dir.path + "/afile: a file of that name is there"), std::string::npos) << r.err;
    // A disk that fills in track 02: the message names track 02.
    const std::string mnt = dir.path + "/small";
    fs::create_directory(mnt);
    // unshare -m gives the command its own mount table, so the small disk goes away with it. With
    // -j 1 the tracks are written in turn, so scheduling has no say in which one runs out of room.
    r = run_command("unshare -m sh -c " + q("mount -t tmpfs -o size=300k none " + q(mnt) + " && " + q(MC) + " convert -q -j 1 --cue " +
                                             q(dir.path + "/a.cue") + " -d " + q(mnt + "/t")));
    // Status 1 is what the conversion itself should return, so only another status together with
    // "mount" in stderr counts as a failed setup.
    if (r.err.find("mount") != std::string::npos && r.exit_code != 1)
        GTEST_SKIP() << "needs to mount a tmpfs: " << r.err;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(": cannot write " + mnt + "/t/02 - Two.wav: No space left on device"), std::string::npos) << r.err;
}

TEST(Usage, MistakesAreUsageErrorsAndWriteNothing)
{
    TempFile in(build_flac(2, 16, 5000).bytes);
    TempDir dir;
    struct Case {
        std::string args, says;
    };
    // /dev/stdin must be recognised as the same input as "-". The decode case points --plugins at
    // an empty folder: the unknown command has to be reported before the lack of plugins, which
    // would be status 1. 18446744073709551616 is 2 to the 64th, which would wrap to 0 in a 64-bit
    // number.
    std::vector<Case> cases = {
        {"convert - -d " + q(dir.path), "standard input has no name to give its output"},
        {"convert - /dev/stdin -d " + q(dir.path), "standard input can be read only once"},
        {"test - /dev/stdin", "standard input can be read only once"},
        {"info - -", "standard input can be read only once"},
        {"frobnicate " + q(in.path), "unknown command 'frobnicate'"},
        {"--plugins " + q(dir.path) + " decode x", "unknown command 'decode'"},
        {"--codepage SHIFT_JIS info " + q(in.path), "not a narrow text encoding that keeps ASCII"},
        {"test --shard 1/18446744073709551616 " + q(in.path), "--shard takes K/N"}, // N past 64 bits
        {"test --shard 18446744073709551616/3 " + q(in.path), "--shard takes K/N"},
        {"test --split --cue-encoding NOPE " + q(in.path), "NOPE is not an encoding iconv knows"},
        {"test --cue - -", "standard input can be read only once"},
        {"test --tracks 2 " + q(in.path), "--tracks, --gaps and --cue-encoding go with --cue or --split"},
    };
    // The last entry shows that the case of the extension does not matter.
    for (const char *ext : {".ogg", ".oga", ".m4a", ".aac", ".wma", ".ape", ".wv", ".mka", ".OGG"})
        cases.push_back({"convert " + q(in.path) + " -o " + q(dir.path + "/x" + ext), "is named for another format"});
    for (const Case &c : cases) {
        CommandResult r = mediaconv(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.args;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << r.err;
    }
    EXPECT_TRUE(fs::is_empty(dir.path));
    // What --format names goes under any name; a name without an extension stays WAV.
    ASSERT_EQ(mediaconv("convert -q --format wav " + q(in.path) + " -o " + q(dir.path + "/x.ogg")).exit_code, 0);
    ASSERT_EQ(mediaconv("convert -q " + q(in.path) + " -o " + q(dir.path + "/noext")).exit_code, 0);
    // A "fmt " chunk of 16 bytes is that of plain PCM, so both files are WAV whatever their names
    // say.
    for (const char *name : {"/x.ogg", "/noext"})
        EXPECT_EQ(riff_chunk(read_file(dir.path + name), "fmt ").size(), 16u) << name;
    EXPECT_EQ(mediaconv("--codepage 932 info " + q(in.path)).exit_code, 0); // 932 keeps ASCII
    // The usage line names mediaconv, not the path it was started by.
    CommandResult help = mediaconv("convert --help");
    EXPECT_NE(help.out.find("Usage: mediaconv convert"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find(MC), std::string::npos) << help.out;
    // Any number of workers past the cores is capped, however large.
    for (const char *jobs : {"2147483647", "99999999999999999999"}) {
        // The second number does not fit in 64 bits, so it must be capped like the first, not
        // refused. -f lets the second round replace the first one's file.
        CommandResult r = mediaconv("convert -q -j " + std::string(jobs) + " " + q(in.path) + " -o " + q(dir.path + "/j.wav") + " -f");
        EXPECT_EQ(r.exit_code, 0) << jobs << r.err;
        EXPECT_NE(r.err.find("workers"), std::string::npos) << r.err;
    }
}

TEST(StandardOutput, AReaderGoneOrAFailedWriteEndsEveryCommand)
{
    Fixture fx = build_flac(2, 16, 5000);
    TempFile in(fx.bytes);
    TempDir dir;
    // Character device 1,7 is what Linux has as /dev/full: writes to it fail with ENOSPC.
    ASSERT_EQ(run_command("mknod " + q(dir.path + "/full") + " c 1 7").exit_code, 0);
    std::string many;
    for (int i = 0; i < 20; i++)
        many += " " + q(in.path);
    for (const std::string &args : {std::string("formats"), "info" + many, "info --json" + many, "test" + many}) {
        // The reader is gone before the first line: 141, as a shell shows SIGPIPE, and nothing said.
        CommandResult gone = run_command("(( (sleep 0.3; exec " + q(MC) + " " + args + "); echo rc=$? >&2) | true)");
        // The pipeline's own status is that of true, so the inner shell echoes mediaconv's to
        // stderr: 128 + 13 for SIGPIPE.
        EXPECT_NE(gone.err.find("rc=141"), std::string::npos) << args << gone.err;
        EXPECT_EQ(gone.err.find("mediaconv:"), std::string::npos) << args << gone.err;
        CommandResult full = run_command("(" + q(MC) + " " + args + " > " + q(dir.path + "/full") + ")");
        EXPECT_EQ(full.exit_code, 1) << args;
        EXPECT_NE(full.err.find("mediaconv: cannot write standard output: No space left on device"), std::string::npos)
            << args << full.err;
        // With >&- the command starts without descriptor 1, so writing to it gives EBADF.
        CommandResult closed = run_command("(" + q(MC) + " " + args + " >&-)");
        EXPECT_EQ(closed.exit_code, 1) << args;
        EXPECT_NE(closed.err.find("mediaconv: cannot write standard output: Bad file descriptor"), std::string::npos)
            << args << closed.err;
    }
    // A process that starts without descriptor 1 may get that number for the next file it opens.
    // The conversion has to fail, not write audio there.
    CommandResult closed = run_command("(" + q(MC) + " convert -q " + q(in.path) + " -o - >&-)");
    EXPECT_EQ(closed.exit_code, 1);
}

TEST(Progress, NeverStepsBackWhenParallelDecodingFallsBack)
{
    if (run_command("command -v script").exit_code != 0)
        GTEST_SKIP() << "needs script(1) for a terminal";
    // Two streams back to back: seeks fall into the second, a segment does not join, and the
    // rest is decoded in order again from the start.
    FixtureOptions o = layout_options({"", 2, 16, 44100, 4096, 44100 * 13 + 1001});
    o.compression = 1;
    Fixture a = build_flac(o);
    // The second stream holds other samples, so any that leak into the output are noticed. Values
    // run from -10000 to 9999: for c = 0, i = 1, 23757 % 20000 - 10000 is -6243.
    o.signal = [](unsigned c, uint64_t i) { return static_cast<int32_t>((i * (c + 3) * 7919) % 20000) - 10000; };
    Fixture b = build_flac(o);
    std::vector<uint8_t> bytes = a.bytes;
    bytes.insert(bytes.end(), b.bytes.begin(), b.bytes.end());
    TempFile in(bytes);
    TempDir dir;
    CommandResult r = run_command("script -qfec " + q(q(MC) + " convert -j 8 " + q(in.path) + " -o " + q(dir.path + "/o.raw")) +
                                  " " + dir.path + "/typescript");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Only the first stream's samples belong in the output, in spite of what the seeks landed on.
    EXPECT_EQ(read_file(dir.path + "/o.raw"), expected_pcm(a, 16));
    // Starting below zero lets a first reading of 0% pass.
    int last = -1;
    for (size_t at = r.out.find('%'); at != std::string::npos; at = r.out.find('%', at + 1)) {
        // The three characters before the sign hold the number, and atoi skips leading blanks: "
        // 7" reads as 7. Equal readings in a row are fine, smaller ones are not.
        const int percent = std::atoi(r.out.substr(at - 3, 3).c_str());
        EXPECT_GE(percent, last) << r.out;
        last = percent;
    }
    EXPECT_EQ(last, 100) << r.out;
}

} // namespace
