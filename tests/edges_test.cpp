// The edges around decoding that a careful user hits: inputs that outputs could replace, owners
// and links of replaced files, memory and descriptors running short, standard output going away,
// clips past the end, damaged seek tables, names and messages.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true; // their runtimes reserve address space and descriptors of their own
#else
constexpr bool SANITIZED = false;
#endif

// Returns void because ASSERT_NE needs it. A failed assertion leaves only this helper, and the
// calling test runs on.
void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Counts mediaconv's temporary files by their name prefix, in this folder only and not in those
// below it. The tests expect 0 after success and after failure alike.
size_t leftovers(const std::string &dir)
{
    size_t n = 0;
    for (const auto &e : fs::directory_iterator(dir))
        n += e.path().filename().string().starts_with(".mediaconv-") ? 1 : 0;
    return n;
}

// Each command must be refused as a usage error (exit 2) that names the input at risk, before a
// byte of it changes. Most cases pass -f, so the refusal cannot come from the plain check that an
// output already exists.
TEST(Clash, NoOutputEverReplacesAnInput)
{
    Fixture fx = build_flac(2, 16, 20000);
    struct Case {
        const char *name;
        std::string command; // run in the folder, which holds x.flac, y.flac, y.wav and other.flac
        const char *input;   // the input that must stay as it was
    };
    // In the first case y.flac would become ./y.wav, which is the second input. In the second,
    // x.flac would become out/x.wav, a symbolic link to other.flac, so comparing path names alone
    // would miss it. The shell redirections 1<> and >> open x.flac without emptying it, where a
    // plain > would have destroyed it before mediaconv started.
    const Case cases[] = {
        {"batch_output_is_another_input", q(MC) + " convert -q -f y.flac y.wav -d .", "y.wav"},
        {"batch_output_links_to_an_input", "mkdir out && ln -s ../other.flac out/x.wav && " + q(MC) + " convert -q -f x.flac other.flac -d out", "other.flac"},
        {"stdin_is_the_output", q(MC) + " convert -q -f --format wav - -o x.flac < x.flac", "x.flac"},
        {"stdout_opened_on_the_input", q(MC) + " convert -q x.flac -o - 1<> x.flac", "x.flac"},
        {"stdout_appends_to_the_input", q(MC) + " convert -q x.flac -o - >> x.flac", "x.flac"},
        {"single_output_is_its_input", q(MC) + " convert -q -f --format wav x.flac -o x.flac", "x.flac"},
    };
    for (const Case &c : cases) {
        // A new folder for each case, because the commands may add files and a failed case may
        // damage one.
        TempDir dir;
        // All four hold the same FLAC bytes, y.wav too, so it is a readable input despite its
        // name.
        for (const char *name : {"x.flac", "y.flac", "y.wav", "other.flac"})
            write_file(dir.path + "/" + name, fx.bytes);
        CommandResult r = run_command("(cd " + q(dir.path) + " && " + c.command + ")");
        EXPECT_EQ(r.exit_code, 2) << c.name << r.err;
        EXPECT_NE(r.err.find(c.input), std::string::npos) << c.name << r.err;
        EXPECT_NE(r.err.find("would be overwritten"), std::string::npos) << c.name << r.err;
        EXPECT_EQ(read_file(dir.path + "/" + c.input), fx.bytes) << c.name;
        EXPECT_EQ(leftovers(dir.path), 0u) << c.name;
    }
}

// A replaced file is handled in two ways. With a single name, the new file is written beside it
// and renamed over it, so owner, group and mode have to be carried over. With a second hard link,
// the rename would split the two names, so the content is rewritten in place.
TEST(Replace, OwnerGroupModeAndHardLinksAreKept)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    Fixture fx = build_flac(2, 16, 20000);
    TempFile in(fx.bytes);
    for (bool linked : {false, true}) {
        TempDir dir;
        const std::string out = dir.path + "/out.wav", other = dir.path + "/other.wav";
        // The new file has 20000 * 4 = 80000 bytes of PCM and a header. A rewrite in place that
        // did not cut the file would leave old bytes at its end.
        write_file(out, std::vector<uint8_t>(100000, 'x')); // larger than what replaces it
        ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(out.c_str(), 0640), 0);
        if (linked) {
            ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
        }
        struct stat before;
        ASSERT_EQ(stat(out.c_str(), &before), 0);
        CommandResult r = mediaconv("convert -q -f " + q(in.path) + " -o " + q(out));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        struct stat after;
        ASSERT_EQ(stat(out.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, 65534u) << linked;
        EXPECT_EQ(after.st_gid, 65534u) << linked;
        // The mask drops the file type bits of st_mode and keeps permissions, set-id and sticky
        // bits.
        EXPECT_EQ(after.st_mode & 07777, 0640u) << linked;
        EXPECT_EQ(wav_data(out), expected_pcm(fx, 16)) << linked;
        if (linked) { // rewritten in place: the other name sees the new content
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(read_file(other), read_file(out));
        } else {
            EXPECT_NE(after.st_ino, before.st_ino); // written beside it and renamed
        }
        EXPECT_EQ(leftovers(dir.path), 0u);
    }
}

// Under an address space limit a command may succeed or fail with a message, but it may not crash
// or leave temporary files. The limits are in KiB and are set inside a subshell, so they bind that
// one command and not the test program.
TEST(Memory, RunningShortFailsCleanlyAndOneWorkerCompletes)
{
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizers reserve huge address ranges";
    TempDir dir;
    const std::string big = dir.path + "/big.flac";
    encode_noise_file(big, 60, 7);
    const std::string ref = dir.path + "/ref.wav";
    // The reference is decoded by the flac tool with no limit set.
    ASSERT_EQ(run_command("flac -s -d -o " + q(ref) + " " + q(big)).exit_code, 0);
    struct Case {
        const char *name;
        int kib;
        std::string args;
    };
    const Case cases[] = {
        {"fifteen_workers", 300000, "convert -q -j 15 " + q(big) + " -o " + q(dir.path + "/o.wav")},
        {"fifteen_workers_test", 300000, "test -j 15 " + q(big) + " " + q(big) + " " + q(big)},
        {"batch", 120000, "convert -q -j 15 -d " + q(dir.path + "/d") + " " + q(big) + " " + q(dir.path + "/big2.flac")},
        {"one_worker", 30000, "convert -q -j 1 " + q(big) + " -o " + q(dir.path + "/o.wav")},
    };
    fs::create_directory(dir.path + "/d");
    fs::copy_file(big, dir.path + "/big2.flac");
    for (const Case &c : cases) {
        // Outputs of the case before must go, since these commands run without -f and would stop
        // at an existing file.
        fs::remove(dir.path + "/o.wav");
        fs::remove_all(dir.path + "/d");
        fs::create_directory(dir.path + "/d");
        CommandResult r = run_command("(ulimit -v " + std::to_string(c.kib) + "; " + q(MC) + " " + c.args + ")");
        // Death by a signal would show as 128 or more, for example 134 for an abort, and so fails
        // here.
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << c.name << " " << r.exit_code << r.err;
        if (r.exit_code == 1) {
            EXPECT_NE(r.err.find("out of memory"), std::string::npos) << c.name << r.err;
        }
        EXPECT_EQ(leftovers(dir.path), 0u) << c.name;
        EXPECT_EQ(leftovers(dir.path + "/d"), 0u) << c.name;
    }
    // A stream that has taken bytes is never written again by a retry.
    for (int i = 0; i < 3; i++) {
        const std::string piped = dir.path + "/p.wav";
        // The status of a pipeline is that of cat, so mediaconv's own exit code is not checked
        // here. What counts is what reached the pipe: bytes already sent cannot be taken back, so
        // a retry with fewer workers would add a second copy.
        CommandResult r = run_command("(ulimit -v 24000; " + q(MC) + " convert -q -j 4 " + q(big) + " -o - | cat > " + q(piped) + ")");
        std::vector<uint8_t> b = read_file(piped);
        EXPECT_LE(b.size(), read_file(ref).size()) << r.err;
        // Starts after the first four bytes, which are the RIFF of the one header allowed.
        EXPECT_EQ(std::search(b.begin() + 4, b.end(), std::begin("RIFF"), std::begin("RIFF") + 4), b.end()) << "a second header";
    }
    // Where flac -d completes, one worker does too.
    ASSERT_EQ(run_command("(ulimit -v 30000; flac -s -d -f -o " + q(dir.path + "/f.wav") + " " + q(big) + ")").exit_code, 0);
    fs::remove(dir.path + "/o.wav");
    CommandResult one = run_command("(ulimit -v 30000; " + q(MC) + " convert -q -j 1 " + q(big) + " -o " + q(dir.path + "/o.wav") + ")");
    ASSERT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(wav_data(dir.path + "/o.wav"), wav_data(ref));
}

// Each command meets three kinds of broken standard output: a pipe whose reader has gone, a full
// device and a closed descriptor. The first ends quietly with the status of SIGPIPE, the other two
// with exit 1 and the system's reason.
TEST(StandardOutput, AReaderGoneOrAFailedWriteEndsEveryCommand)
{
    Fixture fx = build_flac(2, 16, 5000);
    TempFile in(fx.bytes);
    TempDir dir;
    // Character device 1,7 is what Linux offers as /dev/full: writes to it fail with ENOSPC.
    ASSERT_EQ(run_command("mknod " + q(dir.path + "/full") + " c 1 7").exit_code, 0);
    std::string many;
    for (int i = 0; i < 20; i++)
        many += " " + q(in.path);
    for (const std::string &args : {std::string("formats"), "info" + many, "info --json" + many, "test" + many}) {
        // The reader is gone before the first line: 141, as a shell shows SIGPIPE, and nothing said.
        CommandResult gone = run_command("(( (sleep 0.3; exec " + q(MC) + " " + args + "); echo rc=$? >&2) | true)");
        EXPECT_NE(gone.err.find("rc=141"), std::string::npos) << args << gone.err;
        EXPECT_EQ(gone.err.find("mediaconv:"), std::string::npos) << args << gone.err;
        CommandResult full = run_command("(" + q(MC) + " " + args + " > " + q(dir.path + "/full") + ")");
        EXPECT_EQ(full.exit_code, 1) << args;
        EXPECT_NE(full.err.find("mediaconv: cannot write standard output: No space left on device"), std::string::npos)
            << args << full.err;
        CommandResult closed = run_command("(" + q(MC) + " " + args + " >&-)");
        EXPECT_EQ(closed.exit_code, 1) << args;
        EXPECT_NE(closed.err.find("mediaconv: cannot write standard output: Bad file descriptor"), std::string::npos)
            << args << closed.err;
    }
    CommandResult closed = run_command("(" + q(MC) + " convert -q " + q(in.path) + " -o - >&-)");
    EXPECT_EQ(closed.exit_code, 1);
}

// With a limit of 10 a process has descriptors 0 to 9, so seven remain beside the standard three.
// Eight workers with an input and an output each would need sixteen, so the batch completes only
// if workers wait for one another.
TEST(Descriptors, ABatchShortOfThemWaitsForOne)
{
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
    TempDir src, dst;
    Fixture fx = build_flac(2, 16, 44100 * 2);
    std::string files;
    for (int i = 0; i < 16; i++) {
        write_file(src.path + "/f" + std::to_string(i) + ".flac", fx.bytes);
        files += " " + q(src.path + "/f" + std::to_string(i) + ".flac");
    }
    // Descriptors 3 to 9 are closed first, because those inherited from the test program would
    // take places under the limit.
    CommandResult r = run_command("(exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 10; " + q(MC) +
                                  " convert -q -j 8 -d " + q(dst.path) + files + ")");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(wav_data(dst.path + "/f" + std::to_string(i) + ".wav"), expected_pcm(fx, 16)) << i;
    // Workers that cannot open the file leave it to the one that did; standard input, read once,
    // is never read again for a retry.
    const std::string closed = "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ";
    // A limit of 6 leaves three descriptors beside the standard ones, too few for four workers to
    // open the input each for themselves and still write an output.
    CommandResult few = run_command("(" + closed + "ulimit -n 6; " + q(MC) + " convert -q -j 4 " + q(src.path + "/f0.flac") +
                                    " -o " + q(dst.path + "/few.wav") + ")");
    EXPECT_EQ(few.exit_code, 0) << few.err;
    // The input is put on descriptor 0 before the limit is lowered. Both outcomes are accepted,
    // but a failure has to give the real reason and not a complaint about input already consumed.
    CommandResult in = run_command("(" + closed + "exec < " + q(src.path + "/f0.flac") + "; ulimit -n 5; " + q(MC) +
                                   " convert -q - -o " + q(dst.path + "/in.wav") + ")");
    if (in.exit_code != 0) {
        EXPECT_NE(in.err.find("Too many open files"), std::string::npos) << in.err;
    }
}

TEST(Clip, PastTheEndIsTheEndAndUnknownLengthsDecodeAndSkip)
{
    Fixture fx = build_flac(2, 16, 44100);
    TempFile known(fx.bytes);
    FixtureOptions o;
    o.samples = 44100;
    o.total_known = false;
    // The same samples as in fx, with only the total left out, so expected_pcm(fx) serves both
    // files.
    Fixture ufx = build_flac(o);
    TempFile unknown(ufx.bytes);
    TempDir dir;
    struct Case {
        const char *name;
        std::string input, args;
        uint64_t first, count;
        bool note; // one line on stderr says the end asked for is past the end
    };
    // The stream lasts 1 s, or 44100 samples. A start of 0.25 is sample 11025 and leaves 33075; an
    // end of 0.5 then leaves 11025. An end of exactly 1 is not past the end, so it gives no note.
    const Case cases[] = {
        {"duration_past", known.path, "--duration 100", 0, 44100, true},
        {"end_past", known.path, "--start 0.5 --end 100", 22050, 22050, true},
        {"end_at_the_end", known.path, "--end 1", 0, 44100, false},
        {"unknown_start", unknown.path, "--start 0.25", 11025, 33075, false},
        {"unknown_start_end", unknown.path, "--start 0.25 --end 0.5", 11025, 11025, false},
        {"unknown_end_past", unknown.path, "--end 100", 0, 44100, true},
    };
    for (const Case &c : cases) {
        const std::string out = dir.path + "/" + c.name + ".wav";
        CommandResult r = mediaconv("convert -q " + q(c.input) + " -o " + q(out) + " " + c.args);
        ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
        EXPECT_EQ(wav_data(out), expected_pcm(fx, 16, c.first, c.count)) << c.name;
        // Stderr must be empty exactly when no note is due, and -q does not silence the note.
        EXPECT_EQ(r.err.empty(), !c.note) << c.name << r.err;
        if (c.note) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find("is past the end of the stream (1 s): the output ends there"), std::string::npos) << r.err;
        }
    }
}

TEST(Md5, AStartAtZeroOrAnEndPastTheEndStillChecksTheWhole)
{
    Fixture fx = build_flac(2, 16, 44100);
    // STREAMINFO's MD5 fills file bytes 26 to 41: 4 of marker, 4 of block header, then 18 bytes of
    // other fields. Byte 30 is inside it, so the audio still decodes.
    fx.bytes[30] ^= 0xFF; // the signature no longer matches
    TempFile in(fx.bytes);
    TempDir dir;
    // Each of these ranges covers the whole second of audio, so the signature can be checked
    // although a clip was asked for. On a mismatch no output may remain.
    for (const char *args : {"--start 0", "--end 1", "--end 100", "--start 0 --duration 5"}) {
        CommandResult r = mediaconv("convert -q " + q(in.path) + " -o " + q(dir.path + "/o.wav") + " " + args);
        EXPECT_EQ(r.exit_code, 1) << args;
        EXPECT_NE(r.err.find("MD5 mismatch"), std::string::npos) << args << r.err;
        EXPECT_FALSE(fs::exists(dir.path + "/o.wav"));
    }
}

// A SEEKTABLE whose points lead nowhere: libFLAC's seeks fail, though every frame decodes.
std::vector<uint8_t> with_damaged_seek_table(const Fixture &fx)
{
    std::vector<uint8_t> body;
    // Appends the low n bytes of v, highest first, as FLAC stores its numbers: be(4096, 2) gives
    // 0x10 0x00.
    auto be = [&](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; i--)
            body.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // One point for every tenth frame, 18 bytes each: first sample, offset from the first frame,
    // samples in the frame. The sample numbers are right; the offset is pushed 1000000000 bytes
    // on, far past the end of the file.
    for (size_t k = 0; k < fx.frame_offsets.size(); k += 10) {
        be(k * 4096, 8);
        be(fx.frame_offsets[k] - fx.audio_offset + 1000000000ull, 8);
        be(4096, 2);
    }
    // Works on a copy, so the caller's fixture keeps its own bytes and offsets. Block type 3 is
    // SEEKTABLE.
    Fixture f = fx;
    insert_metadata_block(f, metadata_block(3, body));
    return f.bytes;
}

TEST(Seek, ADamagedSeekTableStillGivesTheClip)
{
    FixtureOptions o = layout_options({"", 2, 16, 44100, 4096, 44100 * 12 + 99});
    o.compression = 1;
    Fixture fx = build_flac(o);
    TempFile in(with_damaged_seek_table(fx));
    TempDir dir;
    ASSERT_EQ(run_command("flac -s -t " + q(in.path)).exit_code, 0); // the file itself is sound
    // 3.456 s is sample 152409.6, rounded to 152410. One worker and eight must both arrive there
    // without the help of the table.
    for (const char *jobs : {"1", "8"}) {
        const std::string out = dir.path + "/o" + jobs + ".wav";
        CommandResult r = mediaconv("convert -q -j " + std::string(jobs) + " --start 3.456 " + q(in.path) + " -o " + q(out));
        ASSERT_EQ(r.exit_code, 0) << jobs << r.err;
        EXPECT_EQ(wav_data(out), expected_pcm(fx, 16, 152410)) << jobs;
    }
}

TEST(Messages, AStreamThatEndsEarlySaysWhere)
{
    Fixture fx = build_flac(2, 16, 20000);
    set_streaminfo_total(fx.bytes, 30000);
    // Clears the MD5, which in FLAC means that none was stored. The changed total is then the only
    // thing to report, and the whole message can be compared.
    std::fill(fx.bytes.begin() + 26, fx.bytes.begin() + 42, 0);
    TempFile in(fx.bytes);
    TempDir dir;
    CommandResult r = mediaconv("convert -q " + q(in.path) + " -o " + q(dir.path + "/o.wav"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mediaconv: " + in.path + ": the stream ends at sample 20000 of the 30000 its header states\n");
    EXPECT_TRUE(fs::is_empty(dir.path));
}

// A usage error exits with 2 and writes nothing. The cases also show that /dev/stdin counts as the
// same input as -, and that the value of --plugins is not taken for the command.
TEST(Usage, MistakesAreUsageErrorsAndWriteNothing)
{
    TempFile in(build_flac(2, 16, 5000).bytes);
    TempDir dir;
    struct Case {
        std::string args, says;
    };
    std::vector<Case> cases = {
        {"convert - -d " + q(dir.path), "standard input has no name to give its output"},
        {"convert - /dev/stdin -d " + q(dir.path), "standard input can be read only once"},
        {"test - /dev/stdin", "standard input can be read only once"},
        {"info - -", "standard input can be read only once"},
        {"frobnicate " + q(in.path), "unknown command 'frobnicate'"},
        {"--plugins " + q(dir.path) + " decode x", "unknown command 'decode'"},
        {"--codepage SHIFT_JIS info " + q(in.path), "not a narrow text encoding that keeps ASCII"},
    };
    // These extensions promise a format other than the WAV that would be written. The last one
    // shows that case does not matter.
    for (const char *ext : {".flac", ".mp3", ".ogg", ".oga", ".opus", ".m4a", ".aac", ".wma", ".ape", ".wv", ".mka", ".MP3"})
        cases.push_back({"convert " + q(in.path) + " -o " + q(dir.path + "/x" + ext), "is named for another format"});
    for (const Case &c : cases) {
        CommandResult r = mediaconv(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.args;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << r.err;
    }
    // Has to come before the conversions below, which do write into this folder.
    EXPECT_TRUE(fs::is_empty(dir.path));
    // What --format names goes under any name; a name without an extension stays WAV.
    ASSERT_EQ(mediaconv("convert -q --format wav " + q(in.path) + " -o " + q(dir.path + "/x.mp3")).exit_code, 0);
    ASSERT_EQ(mediaconv("convert -q " + q(in.path) + " -o " + q(dir.path + "/noext")).exit_code, 0);
    for (const char *name : {"/x.mp3", "/noext"})
        EXPECT_EQ(riff_chunk(read_file(dir.path + name), "fmt ").size(), 16u) << name;
    EXPECT_EQ(mediaconv("--codepage 932 info " + q(in.path)).exit_code, 0); // 932 keeps ASCII
    // The usage line names mediaconv, not the path it was started by.
    CommandResult help = mediaconv("convert --help");
    EXPECT_NE(help.out.find("Usage: mediaconv convert"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find(MC), std::string::npos) << help.out;
    // Any number of workers past the cores is capped, however large.
    for (const char *jobs : {"2147483647", "99999999999999999999"}) {
        CommandResult r = mediaconv("convert -q -j " + std::string(jobs) + " " + q(in.path) + " -o " + q(dir.path + "/j.wav") + " -f");
        EXPECT_EQ(r.exit_code, 0) << jobs << r.err;
        EXPECT_NE(r.err.find("workers"), std::string::npos) << r.err;
    }
}

TEST(Messages, NamesAreEscapedAndPluginLinesComeFirst)
{
    TempFile in(build_flac(2, 16, 5000).bytes);
    TempDir dir;
    // The name holds a real escape byte, which a terminal would obey if it were printed raw. The
    // file exists and -f is not given, so the error has to print the name, with the byte spelled
    // out as \x1B.
    const std::string odd = dir.path + "/out\x1b[2J.wav";
    write_file(odd, {1, 2, 3});
    CommandResult r = mediaconv("convert -q " + q(in.path) + " -o " + q(odd));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("out\\x1B[2J.wav exists"), std::string::npos) << r.err;

    // The plugin's line reaches stderr when it is printed, before mediaconv's own.
    Fixture fx = build_flac(2, 16, 20000);
    // The last byte of frame 0 belongs to its CRC-16, so decoding fails in the very first frame
    // and the plugin prints its error line.
    fx.bytes[fx.frame_offsets[1] - 1] ^= 1;
    TempFile bad(fx.bytes);
    CommandResult b = mediaconv("convert -q " + q(bad.path) + " -o " + q(dir.path + "/b.wav"));
    EXPECT_EQ(b.exit_code, 1);
    // The positions in the captured text give the order in which the two lines arrived, so the
    // plugin's line has to have the lower one.
    const size_t plugin = b.err.find("ERROR: got error callback"), ours = b.err.find("mediaconv: ");
    ASSERT_NE(plugin, std::string::npos) << b.err;
    EXPECT_LT(plugin, ours) << b.err;

    // Untagged files show no empty tag lines.
    CommandResult info = mediaconv("info " + q(in.path));
    for (const char *line : {"title:", "author:", "year:", "track:"})
        EXPECT_EQ(info.out.find(line), std::string::npos) << line << info.out;
}

} // namespace
