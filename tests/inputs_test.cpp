// What mediaconv reads: standard input, pipes and FIFOs, code pages, a clean standard output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

TEST(Inputs, StandardInputPipesAndFifosGiveTheFilesBytes)
{
    Fixture fx = fixture();
    TempFile in(fx.bytes);
    // The second directory serves only as TMPDIR, so the emptiness check below sees what mediaconv
    // left there and not the outputs.
    TempDir dir, tmp;
    const std::string ref = dir.path + "/ref.wav";
    ASSERT_EQ(mediaconv("convert -q " + q(in.path) + " -o " + ref).exit_code, 0);
    const std::string env = "TMPDIR=" + tmp.path + " ";
    struct Case {
        const char *name;
        std::string command;
    };
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A command stops short of its output path, which the loop appends. The FIFO's writer runs in
    // the background because opening a FIFO for writing waits for a reader, and mediaconv would
    // not get started.
    for (const Case &c : {Case{"stdin", "cat " + q(in.path) + " | " + env + q(MC) + " convert -q - -o "},
                          Case{"dev_stdin", "cat " + q(in.path) + " | " + env + q(MC) + " convert -q /dev/stdin -o "},
                          Case{"fifo", "(cat " + q(in.path) + " > " + fifo + " &) ; " + env + q(MC) + " convert -q " +
                                           fifo + " -o "}}) {
        const std::string out = dir.path + "/" + c.name + ".wav";
        CommandResult r = run_command("(" + c.command + out + ")");
        EXPECT_EQ(r.exit_code, 0) << c.name << r.err;
        EXPECT_EQ(read_file(out), read_file(ref)) << c.name;
        EXPECT_TRUE(fs::is_empty(tmp.path)) << c.name; // the temporary had no name
    }
    CommandResult t = run_command("(cat " + q(in.path) + " | " + q(MC) + " test -)");
    EXPECT_EQ(t.out, "-: ok\n");

    // Refused at once, with the messages of files: nothing recognisable, and too much.
    CommandResult zero = run_command("(head -c 100000000 /dev/zero | " + q(MC) + " info -)");
    // 100000000 bytes are well below the 2 GiB limit, so this refusal has to come from the format
    // check and not from the size.
    EXPECT_EQ(zero.exit_code, 1);
    EXPECT_EQ(zero.err, "mediaconv: -: not a recognised format\n");
    CommandResult none = run_command(q(MC) + " info - < /dev/null");
    EXPECT_EQ(none.err, "mediaconv: -: not a recognised format\n");
}

TEST(Inputs, StreamPastTheSizeLimitIsTooLarge)
{
    Fixture fx = fixture();
    TempFile in(fx.bytes);
    // The file, then zeros past 2 GiB, through a pipe: refused once the limit is passed.
    CommandResult r = run_command("((cat " + q(in.path) + "; head -c 2147483648 /dev/zero) | " + q(MC) + " info -)");
    // 2147483648 is exactly 2 GiB, so the file in front puts the stream over the limit by its own
    // length. The stream starts as a FLAC file, so the complaint is about size and not format.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mediaconv: -: file too large (2 GiB or more)\n");
}

TEST(CodePages, CLocaleMeansUtf8AndWideEncodingsAreRefused)
{
    TempFile in(fixture().bytes);
    // LC_ALL overrides the other locale variables and no --codepage is given, so the choice of
    // encoding rests on the C locale alone.
    CommandResult r = run_command("LC_ALL=C " + q(MC) + " info --json " + q(in.path));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)[0]["tags"]["title"], "Caf\xC3\xA9");
    for (const char *cp : {"UTF-16", "UTF-32", "UTF-7"}) {
        CommandResult w = mediaconv(std::string("--codepage ") + cp + " info " + q(in.path));
        EXPECT_EQ(w.exit_code, 2) << cp;
        EXPECT_NE(w.err.find("not a narrow text encoding"), std::string::npos) << w.err;
    }
}

TEST(Diagnostics, PluginLinesNeverReachStandardOutput)
{
    Fixture fx = fixture();
    // frame_offsets[1] is where the second frame starts, so the byte before it ends the first
    // frame's checksum. Flipping a bit there leaves the coded samples alone but makes the frame
    // fail its check.
    fx.bytes[fx.frame_offsets[1] - 1] ^= 1; // the first frame's CRC: the plugin reports it
    TempFile in(fx.bytes);
    TempDir dir;
    for (const std::string &args : {"info " + q(in.path), "info --json " + q(in.path),
                                    "convert -q " + q(in.path) + " -o " + dir.path + "/x.wav", "test " + q(in.path),
                                    "convert -q " + q(in.path) + " -o - --format raw"}) {
        CommandResult r = mediaconv(args);
        EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << args << r.out;
        if (args.starts_with("info --json")) {
            // accept checks the syntax without throwing, so a stray diagnostic line in the output
            // shows as a failed expectation.
            EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
        }
        if (args.starts_with("convert")) {
            EXPECT_NE(r.err.find("ERROR: got error callback"), std::string::npos) << args;
        }
    }
}

TEST(Convert, DiagnosticNeverReachesStandardOutputData)
{
    Fixture fx = build_flac(2, 16, 20000);
    fx.bytes[fx.frame_offsets[1] - 1] ^= 1; // the first frame's CRC: reported loudly
    TempFile in(fx.bytes);
    TempDir dir;
    // Run without -q, unlike the conversions above, and with raw samples on stdout, where a stray
    // line of text would become audio.
    CommandResult r = run_command(shell_quote(MC) + " convert " + shell_quote(in.path) + " -o - --format raw");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos);
    EXPECT_NE(r.err.find("ERROR: got error callback: err = 2"), std::string::npos);
}

} // namespace
