// mediaconv's checks and inputs: the MD5 signature, mediaconv test, streams in, a clean
// standard output, code pages, workers and the messages a user reads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// Stereo, 16 bits and 30000 samples unless a test asks otherwise, with a title whose accented
// letter takes two bytes in UTF-8; the code page test reads it back.
Fixture fixture(unsigned channels = 2, unsigned bits = 16, uint64_t samples = 30000)
{
    return build_flac(channels, bits, samples, {{"TITLE=Caf\xC3\xA9"}});
}

// 26 in all: 4 bytes of marker, 4 of block header, then 18 of STREAMINFO for block sizes, frame
// sizes and the packed stream parameters.
constexpr size_t MD5_AT = 8 + 18; // in STREAMINFO's body, after "fLaC" and the block header

TEST(Md5, TestAndConvertJudgeTheSignature)
{
    TempDir dir;
    // WAV stores 8-bit samples unsigned, so the checksum has to be taken from the signed values
    // and not from the bytes written out.
    Fixture good = fixture(1, 8, 30001); // 8-bit: the signature covers the signed values
    Fixture crc = good;
    // The last byte of the third frame. With 4096 samples a frame the two before it still decode,
    // which is why the verdict names sample 8192: 8192 / 44100 = 0.18576 s.
    crc.bytes[crc.frame_offsets[3] - 1] ^= 1;
    Fixture altered = good;
    // Only the stored signature changes here. The audio still decodes to the samples of good,
    // which the --no-verify conversion below relies on.
    altered.bytes[MD5_AT + 5] ^= 0x40;
    Fixture unsigned_md5 = good;
    std::fill(unsigned_md5.bytes.begin() + MD5_AT, unsigned_md5.bytes.begin() + MD5_AT + 16, 0);
    TempFile g(good.bytes), c(crc.bytes), a(altered.bytes), z(unsigned_md5.bytes);

    CommandResult t = mediaconv("test -j 2 " + q(g.path) + " " + q(c.path) + " " + q(a.path) + " " + q(z.path));
    EXPECT_EQ(t.exit_code, 1);
    EXPECT_EQ(t.out, g.path + ": ok\n" + c.path + ": error: decoding stopped at 0.18576 s (sample 8192 of 30001)\n" + a.path +
                         ": error: MD5 mismatch: the decoded audio differs from the file's signature\n" + z.path +
                         ": ok (no MD5 signature)\n");
    EXPECT_EQ(mediaconv("test " + q(g.path) + " " + q(z.path)).exit_code, 0);

    const std::string out = dir.path + "/a.wav";
    CommandResult r = mediaconv("convert -q " + q(a.path) + " -o " + out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mediaconv: " + a.path + ": MD5 mismatch: the decoded audio differs from the file's signature\n");
    // A failed conversion leaves nothing behind, neither the WAV nor a partial file under another
    // name.
    EXPECT_TRUE(fs::is_empty(dir.path));
    ASSERT_EQ(mediaconv("convert -q --no-verify " + q(a.path) + " -o " + out).exit_code, 0);
    EXPECT_EQ(wav_data(out), expected_pcm(good, 8));
    // A part of the stream is not what the signature covers.
    EXPECT_EQ(mediaconv("convert -q -f --start 0.1 " + q(a.path) + " -o " + out).exit_code, 0);
    // The path already holds a WAV from the steps before, hence -f. A file without a signature
    // converts with exit code 0, just as it passes mediaconv test.
    ASSERT_EQ(mediaconv("convert -q -f " + q(z.path) + " -o " + out).exit_code, 0);
    // Streaming: the data goes out, then the verdict.
    CommandResult s =
        run_command("((" + q(MC) + " convert -q " + q(a.path) + " -o - --format raw; echo \"rc=$?\") | tail -c 5)");
    // The shell reads $? on the left side of the pipe, since the pipe's own status would be that
    // of tail. tail -c 5 drops the samples and keeps the five bytes of rc=1 and its newline.
    EXPECT_EQ(s.out, "rc=1\n");
}

TEST(Inputs, StandardInputPipesAndFifosGiveTheFilesBytes)
{
    Fixture fx = fixture();
    TempFile in(fx.bytes);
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
    // The zeros amount to about 95 MiB, far below the 2 GiB limit, so this is a verdict on the
    // format; empty input gets the same one.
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
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mediaconv: -: file too large (2 GiB or more)\n");
}

TEST(Diagnostics, PluginLinesNeverReachStandardOutput)
{
    Fixture fx = fixture();
    fx.bytes[fx.frame_offsets[1] - 1] ^= 1; // the first frame's CRC: the plugin reports it
    TempFile in(fx.bytes);
    TempDir dir;
    for (const std::string &args : {"info " + q(in.path), "info --json " + q(in.path),
                                    "convert -q " + q(in.path) + " -o " + dir.path + "/x.wav", "test " + q(in.path),
                                    "convert -q " + q(in.path) + " -o - --format raw"}) {
        CommandResult r = mediaconv(args);
        EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << args << r.out;
        if (args.starts_with("info --json")) {
            EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
        }
        if (args.starts_with("convert")) {
            // Wanted on stderr as well as absent from stdout: throwing the diagnostic away would
            // not pass.
            EXPECT_NE(r.err.find("ERROR: got error callback"), std::string::npos) << args;
        }
    }
}

TEST(CodePages, CLocaleMeansUtf8AndWideEncodingsAreRefused)
{
    TempFile in(fixture().bytes);
    CommandResult r = run_command("LC_ALL=C " + q(MC) + " info --json " + q(in.path));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)[0]["tags"]["title"], "Caf\xC3\xA9");
    for (const char *cp : {"UTF-16", "UTF-32", "UTF-7"}) {
        CommandResult w = mediaconv(std::string("--codepage ") + cp + " info " + q(in.path));
        EXPECT_EQ(w.exit_code, 2) << cp;
        EXPECT_NE(w.err.find("not a narrow text encoding"), std::string::npos) << w.err;
    }
}

TEST(Workers, ManyJobsAndAThreadLimitStillConvertEverything)
{
    TempDir src, dst;
    // Opens both directories to other users, because the second half runs mediaconv as uid 65534,
    // which must read the sources and create the outputs.
    ASSERT_EQ(chmod(src.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dst.path.c_str(), 0777), 0);
    std::vector<Fixture> fixtures;
    std::string files;
    for (int i = 0; i < 6; i++) {
        // Lengths run from 20000 to 20500 samples, so outputs swapped between workers would not
        // match.
        fixtures.push_back(fixture(1, 16, 20000 + 100 * i));
        std::string p = src.path + "/f" + std::to_string(i) + ".flac";
        std::FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite(fixtures.back().bytes.data(), 1, fixtures.back().bytes.size(), f);
        std::fclose(f);
        chmod(p.c_str(), 0644);
        files += " " + q(p);
    }
    CommandResult many = mediaconv("convert -q -j 100000 -d " + q(dst.path) + files);
    EXPECT_EQ(many.exit_code, 0) << many.err;
    // An excessive -j is a warning and not an error: the exit code is 0 and the six files are
    // converted.
    EXPECT_NE(many.err.find("-j 100000 is more than 4 x the"), std::string::npos);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(wav_data(dst.path + "/f" + std::to_string(i) + ".wav"), expected_pcm(fixtures[i], 16));

    // A process limit that leaves room for few threads (root has none, so run as nobody).
    if (geteuid() != 0 || run_command("command -v setpriv").exit_code != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // The first run's WAV files go, so the comparison at the end cannot pass on them.
    fs::remove_all(dst.path);
    fs::create_directory(dst.path);
    // The new directory does not inherit the old one's mode, and the umask may have narrowed it,
    // so it is opened to other users again.
    ASSERT_EQ(chmod(dst.path.c_str(), 0777), 0);
    // ulimit -u counts the user's threads as well as processes, so -j 8 asks for more than the six
    // allowed. exec replaces the shell, which would otherwise hold one of those places.
    CommandResult limited = run_command("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'ulimit -u 6; exec " +
                                        MC + " convert -q -j 8 -d " + dst.path + files + "'");
    EXPECT_EQ(limited.exit_code, 0) << limited.err;
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(wav_data(dst.path + "/f" + std::to_string(i) + ".wav"), expected_pcm(fixtures[i], 16));
}

TEST(Messages, ASentenceForEachMistake)
{
    Fixture fx = fixture();
    TempFile in(fx.bytes);
    TempDir dir;
    // The link's relative target is its own name, so following it comes back to itself until the
    // system gives up.
    fs::create_symlink("loop", dir.path + "/loop");
    const std::string out = " -o " + dir.path + "/o.wav";
    struct Case {
        std::string args;
        int exit_code;
        std::string err; // the whole of stderr
    };
    const std::string long_name(300, 'n');
    // Exit code 1 goes with files and plugins that cannot be used, 2 with option values that are
    // not accepted. The comparison is with the full stderr, so an extra line fails too.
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
    // strtod would take the first four of these, and the last has a decimal comma; the option
    // accepts none of them.
    for (const char *value : {"0x10", "nan", "inf", "1e3", "1,5"}) {
        CommandResult r = mediaconv(std::string("convert --start ") + value + " " + q(in.path) + out);
        EXPECT_EQ(r.exit_code, 2) << value;
        EXPECT_NE(r.err.find("takes seconds as a decimal number"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir.path + "/o.wav"));

    // Escapes in tags and names are shown, not played; an unknown length is "unknown".
    FixtureOptions o;
    o.samples = 5000;
    o.total_known = false;
    // The title is the terminal sequence that sets a window's title. The artist begins with
    // U+009B, the single-character form of ESC [, which with 2J clears the screen; the literal is
    // split since 2 is a hex digit and would extend the escape.
    o.comment_blocks = {{"TITLE=\x1b]0;owned\x07", "ARTIST=\xC2\x9B" "2J"}};
    std::string odd = dir.path + "/a\x1b[31mb.flac";
    std::FILE *f = std::fopen(odd.c_str(), "wb");
    Fixture unknown = build_flac(o);
    std::fwrite(unknown.bytes.data(), 1, unknown.bytes.size(), f);
    std::fclose(f);
    CommandResult text = mediaconv("info " + q(odd));
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("a\\x1B[31mb.flac"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("title:    \\x1B]0;owned\\x07"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("author:   \\xC2\\x9B2J"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("duration: unknown"), std::string::npos) << text.out;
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
    Fixture lying = fx;
    // A bar computed from the stated total would run to 40000 / 1000 = 4000%, so it has to be held
    // at 100.
    set_streaminfo_total(lying.bytes, 1000);
    Fixture bad = fx;
    bad.bytes[bad.frame_offsets[5] - 1] ^= 1;
    TempFile l(lying.bytes), b(bad.bytes);
    auto on_terminal = [&](const std::string &args) {
        // script runs the command on a pseudo-terminal, -e passes on its exit status, and stdout
        // and stderr both arrive in r.out. The path of mediaconv is quoted once for the inner
        // shell and the whole command again for the outer one.
        return run_command("script -qfec " + q(q(MC) + " " + args) + " " + dir.path + "/typescript");
    };
    CommandResult r = on_terminal("convert " + q(l.path) + " -o " + dir.path + "/l.raw");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("100%"), std::string::npos) << r.out;
    // Reads the three characters before a percent sign; atoi skips leading blanks, so a padded 7
    // reads as 7. The search goes on until no sign is left.
    for (size_t at = r.out.find('%'); at != std::string::npos; at = r.out.find('%', at + 1))
        EXPECT_LE(std::atoi(r.out.substr(at - 3, 3).c_str()), 100) << r.out;
    r = on_terminal("convert " + q(b.path) + " -o " + dir.path + "/b.raw");
    EXPECT_EQ(r.exit_code, 1);
    // Carriage return and ESC [K go back to the first column and erase the line, so the message
    // does not sit on the remains of the bar.
    EXPECT_NE(r.out.find("\r\x1b[Kmediaconv: " + b.path + ": decoding stopped"), std::string::npos) << r.out;
}

TEST(Messages, TooManyOpenFilesSaysSo)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    TempFile in(fixture().bytes);
    // Room for the libraries as they load and for mediaconv's own output, none for the input.
    CommandResult r =
        run_command("(exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 4; " + q(MC) + " info " + q(in.path) + ")");
    // A limit of 4 allows descriptors 0 to 3, one beyond the standard three, and closing 3 to 9
    // beforehand frees that one. Status 127 means the program did not get as far as running.
    if (r.exit_code == 127)
        GTEST_SKIP() << "a descriptor inherited past 9 leaves the loader none: " << r.err;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mediaconv: " + in.path + ": Too many open files\n");
}

TEST(Messages, ModulesLoadedOnceAndTwoCopiesListedOnce)
{
    TempDir dir;
    fs::copy_file(FLACDEC_PLUGIN_PATH, dir.path + "/a.plg");
    fs::copy_file(FLACDEC_PLUGIN_PATH, dir.path + "/b.plg");
    CommandResult r = mediaconv("--plugins " + q(dir.path) + " formats");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Input formats:\n  flac_decore      flac decore format\nCodecs:\n  flac             audio  0xa0464c44\n");
}

} // namespace
