// Where mediaconv's output goes and what it holds: containers against flac -d, tags, streams,
// devices and FIFOs, existing files, big outputs, clips, interrupts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// Converts generated FLAC files with mediaconv and compares the results with an independent
// source: flac -d, sox, ffprobe, or the samples the fixture was built from. Usually a fixture is
// written to a temporary file, converted, and the output read back whole or chunk by chunk. Tests
// that send signals or need both ends of a FIFO start the command through Spawned, which keeps its
// pid. The last part writes FLAC frames itself to get past 4 GiB cheaply. These tags are shared by
// several tests and never changed.
const std::vector<std::vector<std::string>> TAGS = {
    {"TITLE=Caf\xC3\xA9", "ARTIST=Someone", "ALBUM=Record", "COMMENT=Live", "DATE=2005", "TRACKNUMBER=3",
     "GENRE=Jazz"}};

// Reads a little-endian 32-bit number, as RIFF stores its sizes. The caller must make sure that b
// holds at least at + 4 bytes, since the index is not checked.
uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    // Bytes are promoted to int before a shift, and a top byte of 0x80 or more would not fit there
    // after 24 places, hence the cast on that one.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Creates the file or empties an existing one. It returns void because ASSERT_NE leaves by a plain
// return; that ends this helper, not the test that called it.
void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A process started with sh -c "exec ...", so the pid is the command's own.
struct Spawned {
    pid_t pid = -1;
    // Returns in the parent as soon as the child is forked, so the command may not have started
    // yet. Redirections in the string work, as sh sets them up before the exec.
    explicit Spawned(const std::string &command)
    {
        pid = fork();
        if (pid == 0) {
            // execl returns only if it failed. _exit then ends the child without running the test
            // program's exit handlers or flushing its copied buffers; 127 is the shell's own code
            // for a command it cannot run.
            execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    // The exit code, or 128 + the signal that ended it.
    int wait()
    {
        // Blocks until the child ends and collects it, so it can give the status only once. A
        // child ended by SIGPIPE, signal 13, yields 141, the same as one that exits with 141.
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // WNOHANG makes waitpid return 0 while the child lives. If it has ended, this call collects it
    // and drops the status, so a later wait() has nothing left to read.
    bool running() const
    {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) == 0;
    }
};

// Three minutes of noisy stereo: a conversion long enough to be interrupted.
std::string long_input(const TempDir &dir)
{
    std::string path = dir.path + "/long.flac";
    encode_noise_file(path, 180, 1);
    return path;
}

TEST(Containers, WavChunksEqualFlacDecodeForEveryChannelCount)
{
    TempDir dir;
    for (unsigned channels = 1; channels <= 8; channels++) {
        for (unsigned bits : {8u, 16u}) {
            TempFile in(build_flac(channels, bits, 4001, TAGS).bytes); // odd: a pad byte for 8-bit
            std::string out = dir.path + "/o.wav", ref = dir.path + "/ref.wav";
            // -f is needed because the same output name serves all sixteen rounds.
            ASSERT_EQ(mediaconv("convert -q -f " + q(in.path) + " -o " + out).exit_code, 0);
            ASSERT_EQ(run_command("flac -d -s -f -o " + ref + " " + q(in.path)).exit_code, 0);
            std::vector<uint8_t> mine = read_file(out), theirs = read_file(ref);
            // The chunks are compared one by one, since our file also carries the tags and so
            // cannot equal the reference as a whole.
            EXPECT_EQ(riff_chunk(mine, "fmt "), riff_chunk(theirs, "fmt ")) << channels << "ch " << bits;
            EXPECT_EQ(riff_chunk(mine, "data"), riff_chunk(theirs, "data")) << channels << "ch " << bits;
            // The RIFF size leaves out the 8 bytes of "RIFF" and the size itself. Chunks are
            // padded to an even length: mono at 8 bits has 4001 bytes of samples and takes up
            // 4002.
            EXPECT_EQ(le32(mine, 4), mine.size() - 8) << channels << "ch " << bits;
            EXPECT_EQ(mine.size() % 2, 0u);
        }
    }
    // Without tags the whole file is flac -d's.
    TempFile in(build_flac(6, 16, 3000, TAGS).bytes);
    ASSERT_EQ(mediaconv("convert -q --no-tags " + q(in.path) + " -o " + dir.path + "/n.wav").exit_code, 0);
    ASSERT_EQ(run_command("flac -d -s -f -o " + dir.path + "/r.wav " + q(in.path)).exit_code, 0);
    EXPECT_EQ(read_file(dir.path + "/n.wav"), read_file(dir.path + "/r.wav"));
}

TEST(Containers, AiffDecodesBackToTheSamples)
{
    TempDir dir;
    for (unsigned bits : {8u, 16u}) {
        Fixture fx = build_flac(3, bits, 5001);
        TempFile in(fx.bytes);
        std::string out = dir.path + "/o.aiff", raw = dir.path + "/o.raw";
        ASSERT_EQ(mediaconv("convert -q " + q(in.path) + " -o " + out).exit_code, 0);
        // AIFF keeps 8-bit samples signed and 16-bit ones big-endian, while expected_pcm gives
        // unsigned bytes and little-endian words, so sox is told to convert to those.
        std::string as = bits == 8 ? "-e unsigned -b 8" : "-e signed -b 16 -L";
        CommandResult r = run_command("sox " + out + " -t raw " + as + " " + raw);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(raw), expected_pcm(fx, bits)) << bits;
        // The next round converts to the same name without -f and would be refused if the file
        // were still there.
        std::remove(out.c_str());
    }
}

// Gives the container's tags as ffprobe reads them, or an empty object if it reports none, so
// callers can test for empty() without looking for the key first.
nlohmann::json probe_tags(const std::string &path)
{
    CommandResult r = run_command("ffprobe -v error -show_entries format_tags -of json " + q(path));
    // This has to be EXPECT: ASSERT leaves by a return without a value, which does not compile in
    // a function that returns one.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    return j["format"].contains("tags") ? j["format"]["tags"] : nlohmann::json::object();
}

TEST(Containers, TagsReadBackWithFfprobe)
{
    TempFile in(build_flac(2, 16, 4000, TAGS).bytes);
    TempDir dir;
    ASSERT_EQ(mediaconv("convert -q " + q(in.path) + " -o " + dir.path + "/t.wav").exit_code, 0);
    nlohmann::json wav = probe_tags(dir.path + "/t.wav");
    EXPECT_EQ(wav["title"], "Caf\xC3\xA9");
    EXPECT_EQ(wav["artist"], "Someone");
    EXPECT_EQ(wav["album"], "Record");
    EXPECT_EQ(wav["comment"], "Live");
    EXPECT_EQ(wav["date"], "2005");
    EXPECT_EQ(wav["track"], "3");
    EXPECT_EQ(wav["genre"], "Jazz");

    ASSERT_EQ(mediaconv("convert -q " + q(in.path) + " -o " + dir.path + "/t.aiff").exit_code, 0);
    nlohmann::json aiff = probe_tags(dir.path + "/t.aiff");
    EXPECT_EQ(aiff["title"], "Caf\xC3\xA9");
    // ffprobe lists the artist of an AIFF file under another key than that of a WAV file.
    EXPECT_EQ(aiff["author"], "Someone");
    EXPECT_EQ(aiff["comment"], "Live");
    EXPECT_FALSE(aiff.contains("album")); // AIFF has no chunk for it

    for (const char *ext : {"wav", "aiff"}) {
        std::string out = dir.path + "/n." + ext;
        ASSERT_EQ(mediaconv("convert -q --no-tags " + q(in.path) + " -o " + out).exit_code, 0);
        EXPECT_TRUE(probe_tags(out).empty()) << ext;
    }
}

TEST(Streams, PipeHoldsTheFileBytesAndUnknownLengthsSayToTheEnd)
{
    Fixture fx = build_flac(2, 16, 30001, TAGS);
    TempFile in(fx.bytes);
    TempDir dir;
    for (const char *format : {"wav", "aiff", "raw"}) {
        std::string file = dir.path + "/f." + format, piped = dir.path + "/p." + format;
        ASSERT_EQ(mediaconv("convert -q " + q(in.path) + " -o " + file).exit_code, 0);
        // TMPDIR names a folder that is not there, so a conversion to a pipe that needed a
        // temporary file would fail. The pipeline's status is cat's, so the comparison of the
        // bytes is what proves the run.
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
        // /dev/stdout leads to the process's own descriptor 1, here named.wav. The closing test -L
        // fails if the link was replaced by a regular file. Mounting over /dev is why this part
        // needs root.
        CommandResult r = run_command("unshare -m sh -c 'mount -t tmpfs none /dev && ln -s /proc/self/fd/1 /dev/stdout && " +
                                      q(MC) + " convert -q " + q(in.path) + " -o /dev/stdout > " + named +
                                      " && test -L /dev/stdout'");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // f.wav is left from the first loop above and was made from the same input with the same
        // tags.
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
    // The header goes out before the length is known, and a pipe cannot be wound back to correct
    // it, so both sizes hold the largest 32-bit value. The data size is at 40: 12 bytes of RIFF
    // header, 24 of fmt chunk, 4 of "data".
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
    // Opening a FIFO for reading waits for a writer, and the shell's open for writing waits for a
    // reader, so the child has to be started first.
    int fd = ::open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint8_t header[44];
    ASSERT_EQ(::read(fd, header, sizeof header), static_cast<ssize_t>(sizeof header));
    EXPECT_EQ(std::memcmp(header, "RIFF", 4), 0);
    // Three minutes of 16-bit stereo at 44.1 kHz: 31,752,000 bytes, stated in full before they are
    // decoded.
    EXPECT_EQ(le32(std::vector<uint8_t>(header, header + 44), 40), 44100u * 180 * 4);
    // A pipe holds far less than the 31 MB to come, so with only 44 bytes read the command must
    // still be at work. A header held back until the end would not get here this way.
    EXPECT_TRUE(p.running());
    ::close(fd);
    // Closing the read end makes the next write raise SIGPIPE, 128 + 13. The checks below want no
    // message and no temporary left behind.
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
    // Character device 1,3 is the null device. A node of our own keeps the real /dev/null out of
    // reach if the output were replaced.
    ASSERT_EQ(mknod(null_dev.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    CommandResult r = mediaconv("convert -q " + q(in.path) + " -o " + null_dev); // no -f needed
    EXPECT_EQ(r.exit_code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(null_dev.c_str(), &st), 0);
    // Still a character device: it was written into, not replaced by a regular file.
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    std::string fifo = dir.path + "/fifo", got = dir.path + "/got.wav", file = dir.path + "/file.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader runs in the background because opening the FIFO for writing waits until somebody
    // reads.
    Spawned reader("cat " + fifo + " > " + got);
    r = mediaconv("convert -q " + q(in.path) + " -o " + fifo);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // cat ends when the writer closes the FIFO, so got.wav is complete only after this wait.
    EXPECT_EQ(reader.wait(), 0);
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(mediaconv("convert -q " + q(in.path) + " -o " + file).exit_code, 0);
    EXPECT_EQ(read_file(got), read_file(file));
}

TEST(OutputPath, ExistingFilesSymlinksFoldersAndNames)
{
    Fixture fx = build_flac(1, 16, 8000);
    TempFile in(fx.bytes);
    TempDir dir;
    const std::string out = dir.path + "/o.raw";
    write_file(out, {1, 2, 3});
    // A read-only mode, so the check after the replacement can tell whether the new file took over
    // the old one's permissions.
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
    // The target is relative, so it has to be looked up from the link's folder, not from the
    // current one.
    fs::create_symlink("target.raw", link);
    ASSERT_EQ(mediaconv("convert -q -f " + q(in.path) + " -o " + link).exit_code, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target), expected_pcm(fx, 16));

    struct Case {
        std::string args;
        int exit_code;
        std::string err; // part of the message
    };
    // The name is 246 + 4 = 250 bytes long, just under the usual limit of 255. A temporary named
    // by adding more than five characters to it could not be created.
    const std::string name250 = dir.path + "/" + std::string(246, 'n') + ".wav";
    const std::string folder = dir.path + "/sub";
    fs::create_directory(folder);
    for (const Case &c : {Case{"-o " + q(folder), 1, "cannot write " + folder + ": it is a folder"},
                          Case{"-o ''", 2, "-o needs a file name"},
                          Case{"-o " + dir.path + "/no/such/o.wav", 1, "No such file or directory"},
                          Case{"-o " + q(name250), 0, ""}}) {
        CommandResult r = mediaconv("convert -q " + q(in.path) + " " + c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args << r.err;
        // For the case that succeeds c.err is empty and find gives 0, so this passes whatever was
        // printed; the count of lines below is what demands silence there, and exactly one line
        // for the others.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.err.empty() ? 0 : 1) << r.err;
    }
    EXPECT_EQ(wav_data(name250), expected_pcm(fx, 16));
    // The folder given as an output must not have received a file either.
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
    // The other user has to pass through this folder to reach the input and the output.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    const std::string in = dir.path + "/in.flac", sub = dir.path + "/locked", out = sub + "/o.raw";
    write_file(in, fx.bytes);
    fs::create_directory(sub);
    write_file(out, {1, 2, 3});
    ASSERT_EQ(chmod(out.c_str(), 0666), 0);
    // The file may be written by anyone but its folder by no one except root, so a temporary
    // cannot be made beside it and renamed. Writing into the file itself is the only way left.
    ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
    std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    CommandResult r = run_command(as_nobody + q(MC) + " convert -q -f " + in + " -o " + out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(out), expected_pcm(fx, 16));
    // A damaged file leaves the old one untouched: decoding must start first.
    Fixture bad = fx;
    // This damages the first frame, so the failure comes before there is a single good sample to
    // write.
    bad.bytes[bad.frame_offsets[0] + 10] ^= 0xFF;
    write_file(in, bad.bytes);
    r = run_command(as_nobody + q(MC) + " convert -q -f " + in + " -o " + out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(out), expected_pcm(fx, 16));
    chmod(sub.c_str(), 0755);
}

TEST(Interrupts, SignalsRemoveEveryPartialOutput)
{
    TempDir dir;
    std::string in = long_input(dir);
    // The codes are 128 plus the signal's number: 2, 15 and 1.
    for (auto [sig, code] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
        TempDir out, tmp;
        // The error file lies next to the output folder, not in it, because the test takes the
        // first entry in that folder as the sign that writing has begun.
        std::string err = out.path + "/../err" + std::to_string(sig);
        // sh and env each replace themselves by exec, so the pid is mediaconv's and kill reaches
        // it directly.
        Spawned p("env TMPDIR=" + tmp.path + " " + q(MC) + " convert -q " + q(in) + " -o " + out.path +
                  "/o.wav 2>" + err);
        // Wait for the temporary beside the output, then interrupt.
        for (int i = 0; i < 5000 && fs::is_empty(out.path); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The loop gives up after 5000 sleeps of a millisecond, and then there is no partial
        // output to test with.
        ASSERT_FALSE(fs::is_empty(out.path));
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
        // trap '' ignores the signal, and an ignored signal stays ignored across exec, unlike one
        // with a handler. mediaconv thus starts with it ignored and must not put its own handler
        // in place.
        Spawned p("sh -c " + q("trap '' " + std::string(name) + "; exec " + q(MC) + " convert -q " + q(in) + " -o " +
                              out.path + "/o.wav"));
        for (int i = 0; i < 5000 && fs::is_empty(out.path); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(fs::is_empty(out.path));
        kill(p.pid, sig);
        EXPECT_EQ(p.wait(), 0) << name;
        // The full length shows that the run went on to the end, not just that it exited with 0.
        EXPECT_EQ(wav_data(out.path + "/o.wav").size(), 44100u * 180 * 4) << name;
    }
}

TEST(Length, FramesPastTheStatedTotalAndTrailingJunk)
{
    Fixture fx = build_flac(2, 16, 40000);
    TempDir dir;
    struct Case {
        const char *name;
        uint64_t stated;
        size_t junk;
    };
    for (const Case &c : {Case{"stated_fewer", 1000, 0}, Case{"stated_one", 1, 0}, Case{"id3v1_after", 40000, 128}}) {
        Fixture f = fx;
        set_streaminfo_total(f.bytes, c.stated);
        // 128 bytes are the size of an ID3v1 tag, which some programs append to a file. They are
        // not a frame and must not make the conversion fail.
        f.bytes.insert(f.bytes.end(), c.junk, 'T');
        TempFile in(f.bytes);
        std::string out = dir.path + "/" + c.name + ".wav";
        CommandResult r = mediaconv("convert -q " + q(in.path) + " -o " + out);
        ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
        // All 40000 samples come out, even where the header states 1000 or 1: the frames decide.
        EXPECT_EQ(wav_data(out), expected_pcm(fx, 16)) << c.name;
        std::vector<uint8_t> b = read_file(out);
        EXPECT_EQ(le32(b, 4), b.size() - 8) << c.name; // sizes of what was written, not of the claim
    }
}

TEST(Clip, EndAndDurationGiveExactlyTheSamplesAsked)
{
    Fixture fx = build_flac(2, 16, 441000);
    TempFile in(fx.bytes);
    TempDir dir;
    // 0.035 s at 44.1 kHz is sample 1543.5: the plugin's seek decides where it lands.
    load_built_plugin();
    AVFormatContext *ctx = nullptr;
    ASSERT_EQ(host_open_input_file(&ctx, in.path.c_str()), 0);
    AVPacket pkt{};
    // 3500 stands for 0.035 s here, so a unit of time is 10 microseconds. The test asks the plugin
    // itself where this seek lands and later expects the same of mediaconv.
    ASSERT_GE(host_seek_frame(ctx, 0, 3500, 0), 0);
    int n = host_read_packet(ctx, &pkt);
    ASSERT_GT(n, 0);
    // A frame of 16-bit stereo is 4 bytes. If the packet has 10212 bytes, 2553 samples of the
    // block of 4096 are left, so the seek landed on 1543.
    const uint64_t landed = 4096 - static_cast<uint64_t>(n) / 4; // the rest of the first block
    host_free_packet(&pkt);
    host_close_input_file(ctx);
    ASSERT_TRUE(landed == 1543 || landed == 1544) << landed;

    struct Case {
        std::string args;
        uint64_t first, count;
    };
    // A duration counts from where the seek landed, so 0.1 s is 4410 samples either way; an end is
    // a fixed place, so --end 1 gives 44100 - 1543 = 42557 for a start at 1543. The clip from 9 to
    // 10 s ends exactly with the file. 0.00001 s is 0.44 of a sample, which leaves nothing to
    // write and is an error.
    for (const Case &c : {Case{"--start 0.035 --duration 0.1", landed, 4410},
                          Case{"--start 0.035 --end 1", landed, 44100 - landed},
                          Case{"--end 0.5", 0, 22050},
                          Case{"--start 9 --end 10", 396900, 44100},
                          Case{"--duration 0.00001", 0, 0}}) {
        std::string out = dir.path + "/c.wav";
        CommandResult r = mediaconv("convert -q -f " + q(in.path) + " -o " + out + " " + c.args);
        if (c.count == 0) {
            EXPECT_EQ(r.exit_code, 1) << c.args;
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << c.args << r.err;
        EXPECT_EQ(wav_data(out), expected_pcm(fx, 16, c.first, c.count)) << c.args;
    }
    {
        // Each option is valid alone and only the values clash, so this is status 1, whereas --end
        // together with --duration below is a usage error, 2.
        const char *args = "--start 2 --end 1";
        CommandResult r = mediaconv("convert -q " + q(in.path) + " -o " + dir.path + "/x.wav " + args);
        EXPECT_EQ(r.exit_code, 1) << args;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(dir.path + "/x.wav"));
    }
    EXPECT_EQ(mediaconv("convert -q " + q(in.path) + " -o " + dir.path + "/x.wav --end 1 --duration 1").exit_code, 2);
}

} // namespace

namespace {

// The checksum that closes a FLAC frame header: polynomial 0x07, highest bit first, starting from
// 0. The single byte 0x01 is shifted up to 0x80 in seven steps, and the eighth gives 0x07.
uint8_t crc8(const uint8_t *p, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The checksum that closes a whole FLAC frame: polynomial 0x8005, highest bit first, starting from
// 0. Each byte enters at the top, so the single byte 0x01 starts as 0x0100 and ends as 0x8005.
uint16_t crc16(const uint8_t *p, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

// A long silent stream without encoding it all: the encoder's second frame of silence, repeated
// with each frame's number and checksums put right. STREAMINFO states the total, no MD5.
uint64_t write_silent_flac(const std::string &path, unsigned channels, unsigned rate, uint64_t frames)
{
    const unsigned block = 16384;
    FixtureOptions o;
    o.channels = channels;
    o.sample_rate = rate;
    o.block_size = block;
    // Two blocks, because the second frame is the one copied.
    o.samples = 2 * block;
    o.compression = 0;
    o.signal = [](unsigned, uint64_t) { return 0; };
    Fixture fx = build_flac(o);
    std::vector<uint8_t> head(fx.bytes.begin(), fx.bytes.begin() + static_cast<long>(fx.audio_offset));
    set_streaminfo_total(head, frames * block);
    std::fill(head.begin() + 26, head.begin() + 42, 0);
    const std::vector<uint8_t> frame(fx.bytes.begin() + static_cast<long>(fx.frame_offsets[1]), fx.bytes.end());
    // The third byte of a frame header has the code for the block size in its upper half and the
    // one for the sample rate in its lower half.
    const unsigned bs_code = frame[2] >> 4, sr_code = frame[2] & 0xF;
    // Some codes mean that the value itself follows the frame number: a block size in one byte (6)
    // or two (7), a rate in one (12) or two (13, 14). A block of 16384 and a rate of 48 kHz have
    // codes of their own in the format.
    const size_t extras = (bs_code == 6 ? 1 : bs_code == 7 ? 2 : 0) + (sr_code == 12 ? 1 : sr_code == 13 || sr_code == 14 ? 2 : 0);
    // Where the samples begin in the copied frame: after 4 fixed bytes, the number, the extras and
    // the CRC-8.
    const size_t body_at = 4 + 1 + extras + 1; // frame number 1 takes one byte
    std::FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(head.data(), 1, head.size(), f);
    std::vector<uint8_t> out;
    for (uint64_t n = 0; n < frames; n++) {
        out.assign(frame.begin(), frame.begin() + 4);
        // Frame numbers are written the way UTF-8 writes characters, so the header grows with n.
        // 300 becomes C4 AC: 300 >> 6 is 4, and the low six bits are 0x2C.
        if (n < 0x80) {
            out.push_back(static_cast<uint8_t>(n));
        } else if (n < 0x800) {
            out.push_back(static_cast<uint8_t>(0xC0 | n >> 6));
            out.push_back(static_cast<uint8_t>(0x80 | (n & 0x3F)));
        } else {
            // Three bytes reach up to 65535, so frames must not exceed 65536. The last number used
            // in this file, 16406, becomes E4 80 96.
            out.push_back(static_cast<uint8_t>(0xE0 | n >> 12));
            out.push_back(static_cast<uint8_t>(0x80 | ((n >> 6) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (n & 0x3F)));
        }
        out.insert(out.end(), frame.begin() + 5, frame.begin() + 5 + static_cast<long>(extras));
        // The CRC-8 covers the header as rebuilt so far, so it must be added before the body; the
        // CRC-16 then covers both.
        out.push_back(crc8(out.data(), out.size()));
        // The last two bytes are the copied frame's own CRC-16, which no longer fits once the
        // number has changed.
        out.insert(out.end(), frame.begin() + static_cast<long>(body_at), frame.end() - 2);
        uint16_t crc = crc16(out.data(), out.size());
        out.push_back(static_cast<uint8_t>(crc >> 8));
        out.push_back(static_cast<uint8_t>(crc));
        std::fwrite(out.data(), 1, out.size(), f);
    }
    std::fclose(f);
    return frames * block;
}

TEST(BigOutputs, PastFourGiBWavIsRf64AndAiffIsRefused)
{
    // 8 channels of 16-bit silence at 48 kHz for 5600 s: 4.3 GB of PCM from a small FLAC file.
    TempDir dir;
    const std::string in = dir.path + "/big.flac";
    const uint64_t samples = write_silent_flac(in, 8, 48000, 16407);
    ASSERT_EQ(decode_through_framework(in, 3).packets.size(), 3u); // the frames are sound
    // A sample across 8 channels of 2 bytes is 16 bytes. 16407 frames of 16384 samples make
    // 4,300,996,608 bytes; 16384 frames would come to exactly 4 GiB.
    const uint64_t pcm = samples * 16;
    ASSERT_GT(pcm, uint64_t{1} << 32);

    // Read back as it streams: the headers as sox and ffprobe see them, and every byte.
    CommandResult sox =
        run_command("(" + q(MC) + " convert -q " + q(in) + " -o - | sox -V3 -t wav - -n trim 0 0.01 2>&1)");
    EXPECT_NE(sox.out.find("= " + std::to_string(samples) + " samples"), std::string::npos) << sox.out << sox.err;
    CommandResult probe = run_command("(" + q(MC) + " convert -q " + q(in) +
                                      " -o - | ffprobe -v error -show_entries stream=duration_ts -of json -i -)");
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_EQ(nlohmann::json::parse(probe.out)["streams"][0]["duration_ts"], samples);
    CommandResult count = run_command("(" + q(MC) + " convert -q " + q(in) + " -o - | wc -c)");
    ASSERT_EQ(count.exit_code, 0) << count.err;
    // The header adds up to 104 bytes. ds64 is 8 + 28 and the extensible fmt 8 + 40; the input has
    // no tags, so no other chunk follows.
    EXPECT_EQ(std::stoull(count.out), pcm + 12 + 36 + 48 + 8); // RF64, ds64, extensible fmt, data

    CommandResult aiff = mediaconv("convert -q " + q(in) + " -o " + dir.path + "/big.aiff");
    EXPECT_EQ(aiff.exit_code, 1);
    EXPECT_NE(aiff.err.find("too long for AIFF (" + std::to_string(pcm) + " bytes of audio; the limit is 4 GiB): use WAV"),
              std::string::npos)
        << aiff.err;
    // Only big.flac may be in the folder: the refusal leaves no partial AIFF.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

} // namespace
