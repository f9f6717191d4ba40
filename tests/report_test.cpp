// The JSON report: one record an output, error classes and locations, trailing data, the summary;
// appended and shared whole-line by runs, never written over an input, said when it fails.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <map>

#include <nlohmann/json.hpp>

#include "tests/cue_sheets.h"
#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// Runs mediaconv on files built for each test and parses what --report wrote: one JSON object a
// line, the summary last. The first test breaks copies of one good stream in different ways and
// checks the error class of each. The others cover file names, refused report paths, two runs
// sharing a report, writes that fail, and signals. Expected record counts are the files plus one
// summary for each run.
TEST(Report, OneRecordAFileWithClassesLocationsAndASummary)
{
    TempDir dir;
    Fixture fx = build_flac(2, 16, 44100);
    const std::string good = dir.path + "/good.flac", trailing = dir.path + "/trailing.flac", twice = dir.path + "/twice.flac";
    write_bytes(good, fx.bytes);
    std::vector<uint8_t> t = fx.bytes;
    // Bytes after the last frame leave the audio whole, so this file must pass and only have its
    // 5000 extra bytes counted.
    t.insert(t.end(), 5000, 'J');
    write_bytes(trailing, t);
    std::vector<uint8_t> two = fx.bytes;
    two.insert(two.end(), fx.bytes.begin(), fx.bytes.end());
    write_bytes(twice, two);
    Fixture damaged = fx;
    // The byte before frame_offsets[5] is the last of the fifth frame, part of its CRC-16. Frames
    // 0 to 3 stay good, so decoding stops at sample 4 x 4096 = 16384.
    damaged.bytes[damaged.frame_offsets[5] - 1] ^= 1;
    write_bytes(dir.path + "/damaged.flac", damaged.bytes);
    Fixture shorter = fx;
    // The header now promises 50000 samples where the frames hold 44100, so the stream ends 5900
    // short.
    set_streaminfo_total(shorter.bytes, 50000);
    // The MD5 signature lies after the 4-byte marker, the 4-byte block header and 18 bytes of
    // STREAMINFO: bytes 26 to 41. All zeros means that none was stored, so the failure can only be
    // the length.
    std::fill(shorter.bytes.begin() + 26, shorter.bytes.begin() + 42, 0);
    write_bytes(dir.path + "/short.flac", shorter.bytes);
    Fixture lying = fx;
    // Byte 30 is inside the signature. The frames are untouched and decode to the end, and only
    // the comparison of digests fails.
    lying.bytes[30] ^= 0xFF;
    write_bytes(dir.path + "/md5.flac", lying.bytes);
    // An intact stream, refused for its 24 bits a sample alone.
    write_bytes(dir.path + "/depth.flac", build_flac(2, 24, 3000).bytes);
    write_bytes(dir.path + "/format.flac", std::vector<uint8_t>(4000, 'x'));
    std::string files;
    // Nothing writes missing.flac, so it must fail at opening. The order here does not matter to
    // the checks below.
    for (const char *n : {"good", "trailing", "twice", "damaged", "short", "md5", "depth", "format", "missing"})
        files += " " + q(dir.path + "/" + n + ".flac");
    // The test makes neither reports nor deep, so the run has to create both directories.
    const std::string report = dir.path + "/reports/deep/r.jsonl";
    CommandResult r = mediaconv("convert -q -j 4 -d " + q(dir.path + "/out") + " --report " + q(report) + files);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("mediaconv: 6 of 9 files failed\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("trailing.flac: 5000 bytes after the end of the stream"), std::string::npos) << r.err;
    std::vector<uint8_t> bytes = read_file(report);
    std::vector<nlohmann::json> records = lines_of(std::string(bytes.begin(), bytes.end()));
    // Nine files and the summary. An assertion, since the lines below use back().
    ASSERT_EQ(records.size(), 10u);
    // The elapsed time differs from run to run, so it is taken from the record itself. Comparing
    // the whole object still catches a key too many or too few.
    EXPECT_EQ(records.back(), nlohmann::json({{"summary", {{"ok", 3}, {"failed", 6}, {"skipped", 0}, {"damaged", 0}, {"seconds", records.back()["summary"]["seconds"]}}}}));
    std::map<std::string, nlohmann::json> by;
    // Stops before the summary, which has no input. Records are looked up by file stem because
    // four workers may finish in another order than the arguments.
    for (size_t i = 0; i + 1 < records.size(); i++) {
        const auto &rec = records[i];
        for (const char *key : {"input", "output", "status", "samples", "md5", "seconds", "trailing_bytes", "error"})
            EXPECT_TRUE(rec.contains(key)) << key << rec;
        by[fs::path(rec["input"].get<std::string>()).stem().string()] = rec;
    }
    EXPECT_EQ(by["good"]["status"], "ok");
    EXPECT_EQ(by["good"]["samples"], 44100);
    EXPECT_EQ(by["good"]["md5"], "ok");
    EXPECT_TRUE(by["good"]["error"].is_null());
    EXPECT_EQ(by["good"]["output"], dir.path + "/out/good.wav");
    EXPECT_EQ(by["trailing"]["trailing_bytes"], 5000);
    EXPECT_EQ(by["twice"]["trailing_bytes"], fx.bytes.size()); // a second stream appended is no audio of the first
    struct Class {
        const char *file, *error_class;
        bool located;
    };
    // located tells whether the failure has a place in the stream. A bad frame and an early end
    // do; a wrong digest, a refused format and a file that never opened do not, and their sample
    // and seconds must not be numbers.
    for (const Class &c : {Class{"damaged", "decode", true}, Class{"short", "short", true}, Class{"md5", "md5", false},
                           Class{"depth", "depth", false}, Class{"format", "format", false}, Class{"missing", "open", false}}) {
        const nlohmann::json &e = by[c.file]["error"];
        EXPECT_EQ(by[c.file]["status"], "failed") << c.file;
        EXPECT_EQ(e["class"], c.error_class) << c.file << e;
        EXPECT_EQ(e["sample"].is_number(), c.located) << c.file << e;
        EXPECT_EQ(e["seconds"].is_number(), c.located) << c.file << e;
    }
    EXPECT_EQ(by["damaged"]["error"]["sample"], 16384); // the damaged frame is the fifth
    EXPECT_EQ(by["md5"]["md5"], "mismatch");

    // test: the verdict names trailing data; with --report -, standard output is JSON alone.
    CommandResult tested = mediaconv("test --report - " + q(good) + " " + q(trailing));
    EXPECT_EQ(tested.exit_code, 0);
    // Two files and the summary. lines_of parses the whole of standard output, so a verdict
    // printed there would break it.
    EXPECT_EQ(lines_of(tested.out).size(), 3u);
    EXPECT_NE(tested.err.find(trailing + ": ok, 5000 bytes after the end of the stream"), std::string::npos) << tested.err;
    EXPECT_TRUE(lines_of(tested.out)[0]["output"].is_null());
    // The audio and the report cannot both have standard output, so this is refused as a usage
    // error.
    EXPECT_EQ(mediaconv("convert --report - " + q(good) + " -o -").exit_code, 2);
}

TEST(Report, NamesThatAreNotUtf8KeepTheirBytes)
{
    TempDir dir;
    // \xe9 starts a three-byte sequence in UTF-8 but a space follows it, and \xff never occurs in
    // UTF-8, so each is replaced on its own. The space and the dot also end the two hex escapes.
    const std::string name = dir.path + "/caf\xe9 \xff.flac", out = dir.path + "/out";
    write_bytes(name, build_flac(2, 16, 3000).bytes);
    CommandResult r = mediaconv("convert -q " + q(name) + " -d " + q(out) + " --report -");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<nlohmann::json> records = lines_of(r.out);
    ASSERT_EQ(records.size(), 2u);
    // The text shows U+FFFD where the bytes are not UTF-8; the base64 field gives them back.
    EXPECT_EQ(records[0]["input"], dir.path + "/caf\xef\xbf\xbd \xef\xbf\xbd.flac");
    // Decodes with the base64 tool, so the field is checked by something other than the code that
    // wrote it.
    auto decoded = [](const std::string &b64) {
        return run_command("(printf %s " + q(b64) + " | base64 -d)").out;
    };
    EXPECT_EQ(decoded(records[0]["input_base64"].get<std::string>()), name);
    EXPECT_EQ(decoded(records[0]["output_base64"].get<std::string>()), out + "/caf\xe9 \xff.wav");
    // A UTF-8 name has no such field.
    write_bytes(dir.path + "/plain.flac", build_flac(2, 16, 3000).bytes);
    records = lines_of(mediaconv("test " + q(dir.path + "/plain.flac") + " --report -").out);
    EXPECT_FALSE(records[0].contains("input_base64"));
}

TEST(Report, NeverOverAnInputASheetOrAnOutput)
{
    TempDir dir;
    Fixture fx = album(44100, 44100 * 3);
    write_bytes(dir.path + "/a.flac", fx.bytes);
    write_text(dir.path + "/a.cue", cue_sheet("three"));
    const std::string in = q(dir.path + "/a.flac"), sheet = q(dir.path + "/a.cue");
    // The report is aimed in turn at the audio input, the cue sheet, the input of a split test and
    // the output of the same run. Each must end with status 2, and the inputs are compared byte
    // for byte after all four.
    for (const std::string &args : {"convert -q " + in + " -o " + q(dir.path + "/v.wav") + " --report " + in,
                                    "convert -q --cue " + sheet + " -d " + q(dir.path + "/t") + " --report " + sheet,
                                    "test --split " + in + " --report " + in,
                                    "convert -q " + in + " -o " + q(dir.path + "/r.wav") + " --report " + q(dir.path + "/r.wav")}) {
        CommandResult r = mediaconv(args);
        EXPECT_EQ(r.exit_code, 2) << args << r.err;
        EXPECT_NE(r.err.find("the report"), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(dir.path + "/a.flac"), fx.bytes);
    EXPECT_EQ(read_file(dir.path + "/a.cue"), std::vector<uint8_t>(cue_sheet("three").begin(), cue_sheet("three").end()));
    EXPECT_FALSE(fs::exists(dir.path + "/r.wav"));
}

TEST(Report, AppendedAndSharedLineByLine)
{
    TempDir dir;
    const std::string lib = dir.path + "/lib", report = dir.path + "/shared.jsonl";
    fs::create_directories(lib);
    Fixture fx = build_flac(2, 16, 20000);
    for (int i = 0; i < 40; i++)
        write_bytes(lib + "/f" + std::to_string(i) + ".flac", fx.bytes);
    // Two runs at once into one report: every line whole, both summaries there.
    Spawned one(q(MC) + " test -j 2 -r " + q(lib) + " --report " + q(report));
    Spawned two(q(MC) + " test -j 2 -r " + q(lib) + " --report " + q(report));
    // Both processes were started before either is waited for, so their writes can overlap.
    EXPECT_EQ(one.wait(), 0);
    EXPECT_EQ(two.wait(), 0);
    std::vector<uint8_t> bytes = read_file(report);
    std::vector<nlohmann::json> records = lines_of(std::string(bytes.begin(), bytes.end())); // throws on a spliced line
    // Two runs, each with 40 files and a summary: 2 x 41.
    EXPECT_EQ(records.size(), 82u);
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const nlohmann::json &r) { return r.contains("summary"); }), 2);
    // A later run adds its records after the earlier summaries.
    ASSERT_EQ(mediaconv("test " + q(lib + "/f0.flac") + " --report " + q(report)).exit_code, 0);
    bytes = read_file(report);
    records = lines_of(std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(records.size(), 84u);
    // The first 82 records fill indexes 0 to 81, so the later run starts at 82 and its summary is
    // the last of the 84.
    EXPECT_EQ(records[82]["input"], lib + "/f0.flac");
}

TEST(Report, AFailedWriteIsSaidAndFailsTheRun)
{
    TempDir dir;
    write_bytes(dir.path + "/a.flac", build_flac(2, 16, 20000).bytes);
    // A full disk: a tmpfs of its own, filled first.
    const std::string mnt = dir.path + "/full";
    fs::create_directory(mnt);
    // unshare -m gives the shell its own mount namespace, so the tmpfs is not seen outside and
    // goes away with it. Writing 100000 bytes to 64k must run out of room; that error is discarded
    // and the semicolon lets mediaconv start regardless.
    CommandResult r = run_command("unshare -m sh -c " +
                                  q("mount -t tmpfs -o size=64k none " + q(mnt) + " && head -c 100000 /dev/zero > " + q(mnt + "/fill") +
                                    " 2>/dev/null; " + q(MC) + " test " + q(dir.path + "/a.flac") + " --report " + q(mnt + "/r.jsonl")));
    // When the mount is refused, mediaconv still runs and reports into the plain directory, so the
    // status is not 1 although mount has complained. That combination is a skip, not a failure.
    if (r.err.find("mount") != std::string::npos && r.exit_code != 1)
        GTEST_SKIP() << "needs to mount a tmpfs: " << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write the report " + mnt + "/r.jsonl: No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err; // said once
    // A reader of standard output gone: the exit says so, as without a report.
    // The reader is gone before the first record: a reader that read one line could be outrun by
    // a run whose records all fit in the pipe.
    r = run_command("bash -c " + q("(sleep 0.3; exec " + q(MC) + " test " + q(dir.path + "/a.flac") + " " + q(dir.path + "/a.flac") +
                                   " --report -) | (exec 0<&-; sleep 1); exit ${PIPESTATUS[0]}"));
    // 141 is 128 + 13, death by SIGPIPE. PIPESTATUS[0] picks the status of mediaconv's side of the
    // pipe, which the sleeping reader's status would otherwise hide.
    EXPECT_EQ(r.exit_code, 141) << r.err;
}

TEST(Report, ASignalAtAnyMomentEndsItWithItsSummary)
{
    TempDir dir;
    const std::string lib = dir.path + "/lib";
    fs::create_directories(lib);
    Fixture fx = build_flac(2, 16, 44100);
    for (int i = 0; i < 60; i++)
        write_bytes(lib + "/f" + std::to_string(i) + ".flac", fx.bytes);
    // A fixed seed, so each run of the test draws the same delays.
    std::mt19937 random(7);
    for (int trial = 0; trial < 12; trial++) {
        const std::string report = dir.path + "/r" + std::to_string(trial) + ".jsonl";
        Spawned run(q(MC) + " convert -q -f -j 3 -r " + q(lib) + " -d " + q(dir.path + "/out") + " --report " + q(report) +
                    " 2>/dev/null");
        // Once the run has its report open, at any moment after.
        for (int i = 0; i < 5000 && !fs::exists(report); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Up to 150 ms, so that the signal can land early, in the middle of the batch, or after
        // its end.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 150000));
        // Twelve trials over three signals: each is sent four times.
        const int sig = std::vector<int>{SIGINT, SIGTERM, SIGHUP}[trial % 3];
        kill(run.pid, sig);
        const int code = run.wait();
        std::vector<uint8_t> bytes = read_file(report);
        std::vector<nlohmann::json> records = lines_of(std::string(bytes.begin(), bytes.end()));
        ASSERT_FALSE(records.empty()) << trial;
        EXPECT_TRUE(records.back().contains("summary")) << trial << " " << code;
        // SIGINT, for example, is 2 and gives 130. With any other code the run may have finished
        // before the signal, and only the closing summary is required. 61 is the 60 files and that
        // summary.
        if (code == 128 + sig) { // interrupted, not finished first: every file has its record
            EXPECT_EQ(records.size(), 61u) << trial;
        }
    }
}

} // namespace
