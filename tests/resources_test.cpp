// Running short of memory, descriptors or threads, and more workers than cores.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Runs mediaconv in subshells whose ulimit leaves too little address space, too few descriptors or
// too few threads. It must then complete with the right audio, or fail with status 1 and the
// reason, leaving no partial files behind. The limits bind only the subshell and its children, so
// the test process can still read and compare the results. The last test holds conversions at a
// FIFO and counts their threads. SANITIZED marks builds in which such limits would stop the
// sanitizer's runtime first.
constexpr bool SANITIZED = true; // their runtimes reserve address space and descriptors of their own
#else
constexpr bool SANITIZED = false;
#endif

TEST(Memory, RunningShortFailsCleanlyAndOneWorkerCompletes)
{
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizers reserve huge address ranges";
    TempDir dir;
    const std::string big = dir.path + "/big.flac";
    encode_noise_file(big, 60, 7);
    const std::string ref = dir.path + "/ref.wav";
    // The reference comes from the flac tool, so mediaconv is not compared with itself.
    ASSERT_EQ(run_command("flac -s -d -o " + q(ref) + " " + q(big)).exit_code, 0);
    struct Case {
        const char *name;
        // For ulimit -v, which counts in units of 1024 bytes: 30000 is a little over 29 MiB.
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
        // fifteen_workers and one_worker write the same o.wav without -f, so each case starts with
        // no earlier output.
        fs::remove(dir.path + "/o.wav");
        fs::remove_all(dir.path + "/d");
        fs::create_directory(dir.path + "/d");
        CommandResult r = run_command("(ulimit -v " + std::to_string(c.kib) + "; " + q(MC) + " " + c.args + ")");
        // Whether the memory suffices may vary, so both endings are accepted. A crash would show
        // as another status, since the shell reports death by a signal as more than 128.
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
        // The status is that of cat, so it says nothing about mediaconv; the checks look only at
        // the bytes that arrived.
        CommandResult r = run_command("(ulimit -v 24000; " + q(MC) + " convert -q -j 4 " + q(big) + " -o - | cat > " + q(piped) + ")");
        std::vector<uint8_t> b = read_file(piped);
        // A run that gave up leaves a shorter file, which is allowed. More bytes than the
        // reference would mean that some were sent twice.
        EXPECT_LE(b.size(), read_file(ref).size()) << r.err;
        EXPECT_EQ(std::search(b.begin() + 4, b.end(), std::begin("RIFF"), std::begin("RIFF") + 4), b.end()) << "a second header";
    }
    // Where flac -d completes, one worker does too.
    ASSERT_EQ(run_command("(ulimit -v 30000; flac -s -d -f -o " + q(dir.path + "/f.wav") + " " + q(big) + ")").exit_code, 0);
    fs::remove(dir.path + "/o.wav");
    CommandResult one = run_command("(ulimit -v 30000; " + q(MC) + " convert -q -j 1 " + q(big) + " -o " + q(dir.path + "/o.wav") + ")");
    ASSERT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(wav_data(dir.path + "/o.wav"), wav_data(ref));
}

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
    // Closing 3 to 9 drops whatever the test runner passed on. With a limit of 10, numbers 3 to 9
    // are then free: seven, where eight files at once would want an input and an output each, 16
    // in all.
    CommandResult r = run_command("(exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 10; " + q(MC) +
                                  " convert -q -j 8 -d " + q(dst.path) + files + ")");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(wav_data(dst.path + "/f" + std::to_string(i) + ".wav"), expected_pcm(fx, 16)) << i;
    // Workers that cannot open the file leave it to the one that did; standard input, read once,
    // is never read again for a retry.
    const std::string closed = "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ";
    // Numbers 3, 4 and 5 are left for the whole conversion, too few for four workers to open the
    // input for themselves.
    CommandResult few = run_command("(" + closed + "ulimit -n 6; " + q(MC) + " convert -q -j 4 " + q(src.path + "/f0.flac") +
                                    " -o " + q(dst.path + "/few.wav") + ")");
    EXPECT_EQ(few.exit_code, 0) << few.err;
    // The input is put on descriptor 0 before the limit falls, which leaves only 3 and 4. Success
    // is not required, but a failure must name the shortage of descriptors.
    CommandResult in = run_command("(" + closed + "exec < " + q(src.path + "/f0.flac") + "; ulimit -n 5; " + q(MC) +
                                   " convert -q - -o " + q(dst.path + "/in.wav") + ")");
    if (in.exit_code != 0) {
        EXPECT_NE(in.err.find("Too many open files"), std::string::npos) << in.err;
    }
}

TEST(Workers, ManyJobsAndAThreadLimitStillConvertEverything)
{
    TempDir src, dst;
    // The second half runs as user 65534, who has to enter src, read the files in it and create
    // files in dst.
    ASSERT_EQ(chmod(src.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dst.path.c_str(), 0777), 0);
    std::vector<Fixture> fixtures;
    std::string files;
    for (int i = 0; i < 6; i++) {
        // Lengths run from 20000 to 20500 in steps of 100, so an output written under another
        // file's name would not match.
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
    // The excessive count is accepted with a warning, which -q does not silence.
    EXPECT_NE(many.err.find("-j 100000 is more than 4 x the"), std::string::npos);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(wav_data(dst.path + "/f" + std::to_string(i) + ".wav"), expected_pcm(fixtures[i], 16));

    // A process limit that leaves room for few threads (root has none, so run as nobody).
    if (geteuid() != 0 || run_command("command -v setpriv").exit_code != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // Clears the first run's outputs, so the files compared below can only come from the limited
    // run. The new directory gets default permissions and has to be opened to the other user
    // again.
    fs::remove_all(dst.path);
    fs::create_directory(dst.path);
    ASSERT_EQ(chmod(dst.path.c_str(), 0777), 0);
    // ulimit -u counts the threads of the user as well as processes, so eight workers cannot all
    // start and the run must go on with those it got. exec replaces the shell, which would
    // otherwise use up one of the six.
    CommandResult limited = run_command("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'ulimit -u 6; exec " +
                                        MC + " convert -q -j 8 -d " + dst.path + files + "'");
    EXPECT_EQ(limited.exit_code, 0) << limited.err;
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(wav_data(dst.path + "/f" + std::to_string(i) + ".wav"), expected_pcm(fixtures[i], 16));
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
    if (r.exit_code == 127)
        GTEST_SKIP() << "a descriptor inherited past 9 leaves the loader none: " << r.err;
    EXPECT_EQ(r.exit_code, 1);
    // Compares the whole of standard error, so a second message or a different wording fails too.
    EXPECT_EQ(r.err, "mediaconv: " + in.path + ": Too many open files\n");
}

TEST(Memory, ABatchShortOfItGoesOnAndEveryFileHasItsRecord)
{
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizers reserve huge address ranges";
    TempDir dir;
    const std::string lib = dir.path + "/lib";
    fs::create_directories(lib);
    Fixture fx = build_flac(2, 16, 44100 * 3);
    for (int i = 0; i < 60; i++)
        write_bytes(lib + "/f" + std::to_string(i) + ".flac", fx.bytes);
    for (int kib : {60000, 45000}) {
        const std::string out = dir.path + "/out" + std::to_string(kib);
        CommandResult r = run_command("(ulimit -v " + std::to_string(kib) + "; " + q(MC) + " convert -q -r " + q(lib) + " -d " +
                                      q(out) + " -j 15 --report -)");
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << kib << r.err;
        EXPECT_EQ(r.err.find("mediaconv: out of memory"), std::string::npos) << kib << r.err; // never the whole run
        std::vector<nlohmann::json> records = lines_of(r.out);
        // Every file has its record, converted or not: 60 and the summary.
        ASSERT_EQ(records.size(), 61u) << kib;
        int ok = 0;
        for (size_t i = 0; i + 1 < records.size(); i++)
            ok += records[i]["status"] == "ok" ? 1 : 0;
        EXPECT_EQ(ok, records.back()["summary"]["ok"]) << kib;
        // As many outputs as records marked ok: no file left by a failed one, none missing for a
        // good one. If nothing succeeded the directory may not exist, and iterating over it would
        // throw.
        EXPECT_EQ(static_cast<size_t>(ok), fs::exists(out) ? std::distance(fs::directory_iterator(out), fs::directory_iterator()) : 0) << kib;
        EXPECT_EQ(leftovers(out), 0u) << kib;
    }
}

// The threads of a conversion into a FIFO that is read a little and then left: every thread
// it starts is waiting, none has ended.
size_t threads_of_a_held_conversion(const std::string &args, const std::string &fifo, int code)
{
    Spawned run(q(MC) + " " + args + " 2>/dev/null");
    // Opening a FIFO for reading blocks until a writer opens it, so after this line the conversion
    // has reached its output.
    const int reader = ::open(fifo.c_str(), O_RDONLY);
    std::vector<uint8_t> some(1 << 16);
    // Takes at most 64 KiB and then stops reading. The pipe fills, the writer blocks, and the
    // workers behind it come to wait as well.
    EXPECT_GT(::read(reader, some.data(), some.size()), 0);
    size_t threads = 0;
    // At most 20 samples 50 ms apart. Two equal counts end the loop only from the sixth sample on,
    // so a pause while threads are still being started is not taken for the final count.
    for (int i = 0; i < 20; i++) { // until the count holds still: every worker started
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        size_t now = 0;
        // /proc lists one directory for each thread, the main one included. exists() leaves out a
        // thread that ended after the listing was read.
        for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(run.pid) + "/task"))
            now += e.exists() ? 1 : 0;
        if (now == threads && i > 4)
            break;
        threads = now;
    }
    // Reads on until the writer closes its end. Without this the conversion would stay blocked, or
    // die on a closed pipe, and wait() could not return the expected code.
    while (::read(reader, some.data(), some.size()) > 0) {
    }
    ::close(reader);
    EXPECT_EQ(run.wait(), code);
    return threads;
}

TEST(Workers, RefusedJobsTakeNone)
{
    // A job refused by a name clash runs nowhere: the one beside it gets every worker.
    TempDir dir;
    const std::string a = dir.path + "/a/x.flac", b = dir.path + "/b/x.flac";
    fs::create_directories(dir.path + "/a");
    fs::create_directories(dir.path + "/b");
    encode_noise_file(a, 180, 5); // more than the writer and the workers hold: they wait
    fs::copy_file(a, b);
    size_t counts[2];
    for (int k = 0; k < 2; k++) {
        const std::string out = dir.path + "/out" + std::to_string(k);
        fs::create_directory(out);
        ASSERT_EQ(mkfifo((out + "/x.wav").c_str(), 0644), 0);
        // k is both the switch for the second input and the expected status. With k = 0 only a is
        // converted and the run succeeds; with k = 1, b would also become x.wav and is refused, so
        // the run ends with 1.
        counts[k] = threads_of_a_held_conversion("convert -q -j 8 -d " + q(out) + " " + q(a) + (k ? " " + q(b) : ""),
                                                 out + "/x.wav", k); // the refused job fails
    }
    // Had the refused job been given a share of the eight workers, the second count would be
    // lower.
    EXPECT_EQ(counts[1], counts[0]);
    EXPECT_GE(counts[0], 8u);
}

} // namespace
