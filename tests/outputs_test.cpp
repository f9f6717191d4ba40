// Where output goes and what it leaves: existing files, pipes, devices, inputs kept, interrupts,
// kills, and runs that race for one output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// The process has a file of folder open (an unnamed file shows as "folder/#N (deleted)").
bool holds_a_file_in(pid_t pid, const std::string &folder)
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const fs::path target = fs::read_symlink(e.path(), ec);
        if (!ec && target.string().starts_with(folder + "/"))
            return true;
    }
    return false;
}

// Three minutes of noisy stereo: a conversion long enough to be interrupted.
std::string long_input(const TempDir &dir)
{
    std::string path = dir.path + "/long.flac";
    encode_noise_file(path, 180, 1);
    return path;
}

TEST(OutputPath, ExistingFilesSymlinksFoldersAndNames)
{
    Fixture fx = build_flac(1, 16, 8000);
    TempFile in(fx.bytes);
    TempDir dir;
    const std::string out = dir.path + "/o.raw";
    write_file(out, {1, 2, 3});
    ASSERT_EQ(chmod(out.c_str(), 0444), 0);
    CommandResult refused = mediaconv("convert -q " + q(in.path) + " -o " + out);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "mediaconv: " + in.path + ": " + out + " exists (use -f to replace it)\n");
    EXPECT_EQ(read_file(out), std::vector<uint8_t>({1, 2, 3}));
    ASSERT_EQ(mediaconv("convert -q -f " + q(in.path) + " -o " + out).exit_code, 0);
    EXPECT_EQ(read_file(out), expected_pcm(fx, 16));
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);

    // A symlink: its target is replaced, the link stays.
    const std::string target = dir.path + "/target.raw", link = dir.path + "/link.raw";
    write_file(target, {9});
    fs::create_symlink("target.raw", link);
    ASSERT_EQ(mediaconv("convert -q -f " + q(in.path) + " -o " + link).exit_code, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target), expected_pcm(fx, 16));

    struct Case {
        std::string args;
        int exit_code;
        std::string err; // part of the message
    };
    const std::string name250 = dir.path + "/" + std::string(246, 'n') + ".wav";
    const std::string folder = dir.path + "/sub";
    fs::create_directory(folder);
    for (const Case &c : {Case{"-o " + q(folder), 1, "cannot write " + folder + ": it is a folder"},
                          Case{"-o ''", 2, "-o needs a file name"},
                          Case{"-o " + dir.path + "/no/such/o.wav", 1, "No such file or directory"},
                          Case{"-o " + q(name250), 0, ""}}) {
        CommandResult r = mediaconv("convert -q " + q(in.path) + " " + c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.err.empty() ? 0 : 1) << r.err;
    }
    EXPECT_EQ(wav_data(name250), expected_pcm(fx, 16));
    EXPECT_TRUE(fs::is_empty(folder));

    // A relative output once the current folder is gone.
    CommandResult gone = run_command("mkdir " + dir.path + "/cwd && cd " + dir.path + "/cwd && rmdir " + dir.path +
                                     "/cwd && " + q(MC) + " convert -q " + q(in.path) + " -o rel.wav");
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_NE(gone.err.find("cannot write rel.wav: No such file or directory"), std::string::npos) << gone.err;

    // Batch outputs follow the same rule.
    CommandResult batch = mediaconv("convert -q -d " + q(dir.path) + " --format raw " + q(in.path));
    EXPECT_EQ(batch.exit_code, 0) << batch.err;
    batch = mediaconv("convert -q -d " + q(dir.path) + " --format raw " + q(in.path));
    EXPECT_EQ(batch.exit_code, 1);
    EXPECT_NE(batch.err.find("exists (use -f to replace it)"), std::string::npos);
}

TEST(OutputPath, FileInAFolderWeMayNotWriteIsRewrittenInPlace)
{
    if (geteuid() != 0 || run_command("command -v setpriv").exit_code != 0)
        GTEST_SKIP() << "needs root to act as another user";
    Fixture fx = build_flac(1, 16, 8000);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    const std::string in = dir.path + "/in.flac", sub = dir.path + "/locked", out = sub + "/o.raw";
    write_file(in, fx.bytes);
    fs::create_directory(sub);
    write_file(out, {1, 2, 3});
    ASSERT_EQ(chmod(out.c_str(), 0666), 0);
    ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
    std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    CommandResult r = run_command(as_nobody + q(MC) + " convert -q -f " + in + " -o " + out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(out), expected_pcm(fx, 16));
    // A damaged file leaves the old one untouched: decoding must start first.
    Fixture bad = fx;
    bad.bytes[bad.frame_offsets[0] + 10] ^= 0xFF;
    write_file(in, bad.bytes);
    r = run_command(as_nobody + q(MC) + " convert -q -f " + in + " -o " + out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(out), expected_pcm(fx, 16));
    chmod(sub.c_str(), 0755);
}

TEST(Streams, PipeHoldsTheFileBytesAndUnknownLengthsSayToTheEnd)
{
    Fixture fx = build_flac(2, 16, 30001, TAGS);
    TempFile in(fx.bytes);
    TempDir dir;
    for (const char *format : {"wav", "aiff", "raw"}) {
        std::string file = dir.path + "/f." + format, piped = dir.path + "/p." + format;
        ASSERT_EQ(mediaconv("convert -q " + q(in.path) + " -o " + file).exit_code, 0);
        CommandResult r = run_command("(TMPDIR=/nonexistent " + q(MC) + " convert -q " + q(in.path) +
                                      " -o - --format " + format + " | cat > " + piped + ")");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(piped), read_file(file)) << format;
    }

    // Without tags, the stream is what flac -d writes to a pipe.
    for (unsigned channels : {2u, 6u}) {
        TempFile plain(build_flac(channels, 16, 20001).bytes);
        const std::string ours = dir.path + "/ours.wav", theirs = dir.path + "/theirs.wav";
        ASSERT_EQ(run_command("(" + q(MC) + " convert -q --no-tags " + q(plain.path) + " -o - | cat > " + ours + ")").exit_code, 0);
        ASSERT_EQ(run_command("(flac -d -c -s " + q(plain.path) + " | cat > " + theirs + ")").exit_code, 0);
        EXPECT_EQ(read_file(ours), read_file(theirs)) << channels;
    }

    // The process's own standard output by name is "-", never a file to replace. /dev is a
    // private tmpfs here, so a fault could not touch the real one.
    if (geteuid() == 0) {
        std::string named = dir.path + "/named.wav";
        CommandResult r = run_command("unshare -m sh -c 'mount -t tmpfs none /dev && ln -s /proc/self/fd/1 /dev/stdout && " +
                                      q(MC) + " convert -q " + q(in.path) + " -o /dev/stdout > " + named +
                                      " && test -L /dev/stdout'");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(named), read_file(dir.path + "/f.wav"));
    }

    FixtureOptions o;
    o.samples = 20000;
    o.total_known = false;
    Fixture unknown = build_flac(o);
    TempFile u(unknown.bytes);
    std::string piped = dir.path + "/u.wav";
    ASSERT_EQ(run_command("(" + q(MC) + " convert -q " + q(u.path) + " -o - | cat > " + piped + ")").exit_code, 0);
    std::vector<uint8_t> b = read_file(piped);
    ASSERT_GT(b.size(), 44u);
    EXPECT_EQ(le32(b, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le32(b, 40), 0xFFFFFFFFu); // the data chunk's size
    EXPECT_EQ(riff_chunk(b, "data"), expected_pcm(unknown, 16));
    // A file of unknown length gets its real sizes at the end.
    ASSERT_EQ(mediaconv("convert -q " + q(u.path) + " -o " + dir.path + "/u2.wav").exit_code, 0);
    std::vector<uint8_t> f = read_file(dir.path + "/u2.wav");
    EXPECT_EQ(le32(f, 4), f.size() - 8);
    EXPECT_EQ(wav_data(dir.path + "/u2.wav"), expected_pcm(unknown, 16));
}

TEST(Streams, HeaderArrivesWhileDecodingAndAClosedPipeEndsQuietly)
{
    TempDir dir, tmp;
    std::string in = long_input(dir);
    std::string fifo = dir.path + "/fifo", err = dir.path + "/err";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Spawned p("env TMPDIR=" + tmp.path + " " + q(MC) + " convert -q " + q(in) + " -o - >" + fifo + " 2>" + err);
    int fd = ::open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint8_t header[44];
    ASSERT_EQ(::read(fd, header, sizeof header), static_cast<ssize_t>(sizeof header));
    EXPECT_EQ(std::memcmp(header, "RIFF", 4), 0);
    EXPECT_EQ(le32(std::vector<uint8_t>(header, header + 44), 40), 44100u * 180 * 4);
    EXPECT_TRUE(p.running());
    ::close(fd);
    EXPECT_EQ(p.wait(), 141);
    EXPECT_EQ(read_file(err).size(), 0u);
    EXPECT_TRUE(fs::is_empty(tmp.path));
}

TEST(Streams, DevicesAndFifosAreWrittenIntoAndStayWhatTheyWere)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mknod needs root";
    Fixture fx = build_flac(2, 16, 20000);
    TempFile in(fx.bytes);
    TempDir dir;
    std::string null_dev = dir.path + "/mynull";
    ASSERT_EQ(mknod(null_dev.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    CommandResult r = mediaconv("convert -q " + q(in.path) + " -o " + null_dev); // no -f needed
    EXPECT_EQ(r.exit_code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(null_dev.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    std::string fifo = dir.path + "/fifo", got = dir.path + "/got.wav", file = dir.path + "/file.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Spawned reader("cat " + fifo + " > " + got);
    r = mediaconv("convert -q " + q(in.path) + " -o " + fifo);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(reader.wait(), 0);
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(mediaconv("convert -q " + q(in.path) + " -o " + file).exit_code, 0);
    EXPECT_EQ(read_file(got), read_file(file));
}

TEST(Replace, OwnerGroupModeAndHardLinksAreKept)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    Fixture fx = build_flac(2, 16, 20000);
    TempFile in(fx.bytes);
    for (bool linked : {false, true}) {
        TempDir dir;
        const std::string out = dir.path + "/out.wav", other = dir.path + "/other.wav";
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

TEST(Clash, NoOutputEverReplacesAnInput)
{
    Fixture fx = build_flac(2, 16, 20000);
    struct Case {
        const char *name;
        std::string command; // run in the folder, which holds x.flac, y.flac, y.wav and other.flac
        const char *input;   // the input that must stay as it was
    };
    const Case cases[] = {
        {"batch_output_is_another_input", q(MC) + " convert -q -f y.flac y.wav -d .", "y.wav"},
        {"batch_output_links_to_an_input", "mkdir out && ln -s ../other.flac out/x.wav && " + q(MC) + " convert -q -f x.flac other.flac -d out", "other.flac"},
        {"stdin_is_the_output", q(MC) + " convert -q -f --format wav - -o x.flac < x.flac", "x.flac"},
        {"stdout_opened_on_the_input", q(MC) + " convert -q x.flac -o - 1<> x.flac", "x.flac"},
        {"stdout_appends_to_the_input", q(MC) + " convert -q x.flac -o - >> x.flac", "x.flac"},
        {"single_output_is_its_input", q(MC) + " convert -q -f --format wav x.flac -o x.flac", "x.flac"},
    };
    for (const Case &c : cases) {
        TempDir dir;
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

TEST(Interrupts, SignalsRemoveEveryPartialOutput)
{
    TempDir dir;
    std::string in = long_input(dir);
    for (auto [sig, code] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
        TempDir out, tmp;
        std::string err = out.path + "/../err" + std::to_string(sig);
        Spawned p("env TMPDIR=" + tmp.path + " " + q(MC) + " convert -q " + q(in) + " -o " + out.path +
                  "/o.wav 2>" + err);
        // Wait for the output the run holds open (an unnamed file in the folder), then interrupt.
        bool open = false;
        for (int i = 0; i < 5000 && !open; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            open = holds_a_file_in(p.pid, out.path);
        }
        ASSERT_TRUE(open);
        kill(p.pid, sig);
        EXPECT_EQ(p.wait(), code) << sig;
        EXPECT_TRUE(fs::is_empty(out.path)) << sig;
        EXPECT_TRUE(fs::is_empty(tmp.path)) << sig;
        std::vector<uint8_t> e = read_file(err);
        EXPECT_EQ(std::string(e.begin(), e.end()), "mediaconv: interrupted\n");
        std::remove(err.c_str());
    }
}

TEST(Interrupts, SignalsTheCallerIgnoresStayIgnored)
{
    // As nohup leaves SIGHUP, and a shell its background jobs' SIGINT: the run goes on.
    TempDir dir;
    std::string in = long_input(dir);
    for (auto [sig, name] : {std::pair{SIGHUP, "HUP"}, {SIGINT, "INT"}}) {
        TempDir out;
        Spawned p("sh -c " + q("trap '' " + std::string(name) + "; exec " + q(MC) + " convert -q " + q(in) + " -o " +
                              out.path + "/o.wav"));
        for (int i = 0; i < 5000 && fs::is_empty(out.path); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(fs::is_empty(out.path));
        kill(p.pid, sig);
        EXPECT_EQ(p.wait(), 0) << name;
        EXPECT_EQ(wav_data(out.path + "/o.wav").size(), 44100u * 180 * 4) << name;
    }
}

TEST(Convert, NeverOverwritesTheInput)
{
    Fixture fx = build_flac(1, 16, 5000);
    TempFile in(fx.bytes, ".wav");
    CommandResult r = mediaconv("convert " + shell_quote(in.path) + " -o " + shell_quote(in.path));
    EXPECT_EQ(r.exit_code, 2); // a usage error
    EXPECT_EQ(read_file(in.path), fx.bytes);
}

TEST(Convert, WriteFailureIsReported)
{
    TempFile in(build_flac(2, 16, 50000).bytes);
    TempDir dir; // a full device of its own, as /dev/full is
    ASSERT_EQ(run_command("mknod " + q(dir.path + "/full") + " c 1 7").exit_code, 0);
    CommandResult r =
        run_command("(" + shell_quote(MC) + " convert -q " + shell_quote(in.path) + " -o - --format raw >" + q(dir.path + "/full") + ")");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot write standard output: No space left on device"), std::string::npos) << r.err;
}

TEST(Convert, FailuresNameTheReasonAndLeaveNoOutput)
{
    TempDir dir;
    Fixture crc = build_flac(2, 16, 40000);
    crc.bytes[crc.frame_offsets[3] - 1] ^= 1; // frame 2
    TempFile crc_file(crc.bytes);
    TempFile deep(build_flac(2, 24, 5000).bytes);
    Fixture cut_fx = build_flac(2, 16, 40000);
    cut_fx.bytes.resize(cut_fx.frame_offsets[5] + 50);
    TempFile cut(cut_fx.bytes);
    struct Case {
        std::string input;
        std::string reason;
    };
    for (const Case &c : {Case{crc_file.path, "decoding stopped at 0.18576 s (sample 8192 of 40000)"},
                          Case{deep.path, "unsupported bit depth (24-bit; 8 and 16 are decoded)"},
                          Case{cut.path, "decoding stopped at 0.4644 s (sample 20480 of 40000)"},
                          Case{"/no/such.flac", "not found"}}) {
        std::string out = dir.path + "/x.wav";
        CommandResult r = mediaconv("convert -q " + shell_quote(c.input) + " -o " + out);
        EXPECT_EQ(r.exit_code, 1) << c.input;
        EXPECT_EQ(r.err, "mediaconv: " + c.input + ": " + c.reason + "\n");
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(fs::is_empty(dir.path)); // no temporary left either
}

std::string text_of(const std::string &path)
{
    const std::vector<uint8_t> b = read_file(path);
    return {b.begin(), b.end()};
}

// Whether process pid holds an unnamed file of folder open (an output being written).
bool writing_unnamed_in(pid_t pid, const std::string &folder)
{
    std::error_code ec;
    for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string to = fs::read_symlink(fd.path(), ec).string();
        if (to.starts_with(folder + "/#"))
            return true;
    }
    return false;
}

TEST(Kills, AHardLinkedOutputSwappedForASymlinkIsNotWrittenThrough)
{
    // The output has another name, so it was to be rewritten in place; while the run decodes,
    // its name becomes a symlink to another file. That file is not written through; the name is
    // replaced as any other.
    TempDir dir;
    const std::string in = dir.path + "/in.flac", out = dir.path + "/out.wav", victim = dir.path + "/victim";
    encode_noise_file(in, 600, 3);
    ASSERT_EQ(run_command("flac -s -d -o " + q(dir.path + "/ref.wav") + " " + q(in)).exit_code, 0);
    write_text(out, "old");
    fs::create_hard_link(out, dir.path + "/other.wav");
    write_text(victim, "not to be written");
    Spawned run(q(MC) + " convert -q -f " + q(in) + " -o " + q(out));
    while (run.running() && !writing_unnamed_in(run.pid, dir.path)) {
    }
    ASSERT_EQ(kill(run.pid, SIGSTOP), 0);
    fs::remove(out);
    fs::create_symlink(victim, out);
    kill(run.pid, SIGCONT);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_TRUE(text_of(victim) == "not to be written"); // not printed: a WAV when it fails
    EXPECT_FALSE(fs::is_symlink(out));
    EXPECT_TRUE(read_file(out) == read_file(dir.path + "/ref.wav"));
    EXPECT_TRUE(text_of(dir.path + "/other.wav") == "old");
}

TEST(Kills, AHardLinkRewriteCutShortIsNeverTakenAsComplete)
{
    // An output with another name is rewritten in place; a SIGKILL in the middle of that copy
    // must leave something --skip-existing redoes, not the new header over the old audio.
    TempDir dir;
    const std::string a = dir.path + "/a.flac", b = dir.path + "/b.flac", folder = dir.path + "/out";
    const std::string out = folder + "/b.wav"; // where -d puts b's output
    fs::create_directory(folder);
    encode_noise_file(a, 600, 1);
    encode_noise_file(b, 600, 2); // as long, so the two WAVs share header and length
    ASSERT_EQ(run_command("flac -s -d -o " + q(dir.path + "/ref.wav") + " " + q(b)).exit_code, 0);
    const std::vector<uint8_t> reference = read_file(dir.path + "/ref.wav");
    ASSERT_EQ(run_command("flac -s -d -o " + q(dir.path + "/old.wav") + " " + q(a)).exit_code, 0);
    const std::vector<uint8_t> old = read_file(dir.path + "/old.wav");
    int caught = 0;
    for (int attempt = 0; attempt < 6 && caught < 2; attempt++) {
        fs::remove(out);
        fs::remove(dir.path + "/other.wav");
        ASSERT_EQ(mediaconv("convert -q " + q(a) + " -o " + q(out)).exit_code, 0);
        fs::create_hard_link(out, dir.path + "/other.wav");
        Spawned run(q(MC) + " convert -q -f " + q(b) + " -o " + q(out));
        // The copy is under way once the bytes a megabyte in are no longer the old ones (gone with
        // an emptied file, or copied over): stop the run right there.
        const int watch = ::open(out.c_str(), O_RDONLY);
        constexpr off_t AT = 1 << 20;
        bool stopped = false;
        while (!stopped && run.running()) {
            uint8_t now[16];
            if (pread(watch, now, sizeof now, AT) != static_cast<ssize_t>(sizeof now) ||
                std::memcmp(now, old.data() + AT, sizeof now) != 0) {
                kill(run.pid, SIGSTOP);
                stopped = true;
            }
        }
        ::close(watch);
        if (!stopped) {
            run.wait();
            continue;
        }
        const std::vector<uint8_t> at_stop = read_file(out);
        caught += at_stop != reference && at_stop != old ? 1 : 0; // half-way: neither the old nor the new
        kill(run.pid, SIGKILL);
        EXPECT_EQ(run.wait(), 128 + SIGKILL);
        CommandResult again = mediaconv("convert -q --skip-existing " + q(b) + " -d " + q(folder));
        ASSERT_EQ(again.exit_code, 0) << again.err;
        // Stopped before the old content went, the old output is whole and stays; else the
        // re-run redoes it, for both names.
        const std::vector<uint8_t> &expected = at_stop == old ? old : reference;
        EXPECT_TRUE(read_file(out) == expected) << "attempt " << attempt;
        EXPECT_TRUE(read_file(dir.path + "/other.wav") == expected) << "attempt " << attempt;
    }
    EXPECT_GT(caught, 0) << "the copy was never caught half-way";
}

TEST(Races, TwoRunsForOneOutputNeverReplaceEachOther)
{
    // Without -f neither replaces what the other put there: one fails and says so.
    TempDir dir;
    const std::string a = dir.path + "/a.flac", b = dir.path + "/b.flac", out = dir.path + "/same.wav";
    encode_noise_file(a, 30, 1);
    encode_noise_file(b, 30, 2);
    for (int trial = 0; trial < 3; trial++) {
        fs::remove(out);
        Spawned one(q(MC) + " convert -q " + q(a) + " -o " + q(out) + " 2>" + q(dir.path + "/e1"));
        Spawned two(q(MC) + " convert -q " + q(b) + " -o " + q(out) + " 2>" + q(dir.path + "/e2"));
        const int c1 = one.wait(), c2 = two.wait();
        EXPECT_EQ(std::min(c1, c2), 0) << trial;
        EXPECT_EQ(std::max(c1, c2), 1) << trial;
        const std::vector<uint8_t> e = read_file(dir.path + (c1 ? "/e1" : "/e2"));
        EXPECT_NE(std::string(e.begin(), e.end()).find("same.wav exists (use -f to replace it)"), std::string::npos) << trial;
        EXPECT_EQ(leftovers(dir.path), 0u);
    }
}

TEST(Kills, NothingOfAKilledRunIsLeftForTheNext)
{
    TempDir dir;
    const std::string in = long_input(dir), out = dir.path + "/out";
    fs::create_directory(out);
    for (int trial = 0; trial < 3; trial++) {
        Spawned run(q(MC) + " convert -q " + q(in) + " -d " + q(out) + " -f");
        for (int i = 0; i < 5000 && !holds_a_file_in(run.pid, out); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kill(run.pid, SIGKILL);
        run.wait();
        EXPECT_EQ(leftovers(out), 0u) << trial; // nothing at all: the file had no name
    }
    // A named temporary that no run holds, however new, goes with the next run into the folder.
    write_bytes(out + "/.mediaconv-AbC123", {1, 2, 3});
    CommandResult r = mediaconv("convert -q -f " + q(in) + " -d " + q(out));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(leftovers(out), 0u);
}

TEST(Kills, AnUnprivilegedUserLinksItsOutputsIntoPlace)
{
    if (geteuid() != 0 || run_command("command -v setpriv").exit_code != 0)
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    TempDir dir;
    fs::permissions(dir.path, fs::perms::all);
    const std::string in = dir.path + "/in.flac", out = dir.path + "/out";
    Fixture fx = build_flac(2, 16, 20000);
    write_bytes(in, fx.bytes);
    fs::create_directory(out);
    ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    const std::string as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    CommandResult r = run_command("(" + as + q(MC) + " convert -q " + q(in) + " -o " + q(out + "/o.wav") + ")");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(wav_data(out + "/o.wav"), expected_pcm(fx, 16));
    r = run_command("(" + as + q(MC) + " convert -q " + q(in) + " -o " + q(out + "/o.wav") + ")");
    EXPECT_EQ(r.exit_code, 1); // and never over a file that is there
    r = run_command("(" + as + q(MC) + " convert -q -f " + q(in) + " -o " + q(out + "/o.wav") + ")");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(leftovers(out), 0u);
}

} // namespace
