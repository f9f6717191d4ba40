// Whole libraries: walked trees mirrored, file lists, shards, names from tags, re-runs that skip
// what is complete.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <utime.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "jobs/jobs.h"
#include "tests/cue_sheets.h"
#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// write_bytes, making the parent folders first.
void write_bytes_making_folders(const std::string &path, const std::vector<uint8_t> &b)
{
    // Folders that already exist are left as they are, so several files can go into one folder in
    // turn.
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so it is closed at the end of this statement and the bytes are on
    // disk before a command reads them.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), static_cast<long>(b.size()));
}

// Paths relative to dir of the regular files below it. A link to a file counts, because
// is_regular_file looks at the target; folders do not, so an empty folder a run leaves behind goes
// unnoticed. As a set it compares whatever order the folder is read in.
std::set<std::string> files_under(const std::string &dir)
{
    std::set<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out.insert(fs::relative(e.path(), dir).string());
    return out;
}

// The shard of a file is its hash modulo the shard count, so the values are written out here
// rather than computed: another hash would move files between shards from one build to the next.
TEST(Shard, TheHashIsFnv1a64AndNeverChanges)
{
    struct Case {
        std::string path;
        uint64_t hash;
        // The remainder for four shards, which is the low two bits of the hash: a hash ending in
        // 0xeb gives 3, one ending in 0xc2 gives 2.
        uint64_t of4;
    };
    // The hash runs over raw bytes. The name with bytes above 0x7f would come out differently if a
    // signed char were widened with its sign.
    for (const Case &c : {Case{"", 0xcbf29ce484222325ull, 1}, Case{"a", 0xaf63dc4c8601ec8cull, 0},
                          Case{"artist/album/01 - one.flac", 0xbedf09fa3ba22345ull, 1},
                          Case{"caf\xc3\xa9.flac", 0x62d20b4b9e390aebull, 3}, Case{"x\ny.flac", 0xbad04a7bff03d5c2ull, 2}}) {
        EXPECT_EQ(fnv1a64(c.path), c.hash) << c.path;
        EXPECT_EQ(fnv1a64(c.path) % 4, c.of4) << c.path;
    }
}

// A library: nested folders, odd names, a folder and a file linked in, and what is not FLAC.
struct Library {
    // Members are initialised in the order they are declared, so dir has to stand before root,
    // which is built from its path.
    TempDir dir;
    Fixture fx = build_flac(2, 16, 5000);
    std::string root = dir.path + "/lib";
    Library()
    {
        // An extension in capitals, a space, a newline and bytes that are not valid UTF-8: each
        // must come through the walk and into the output name unchanged but for the extension.
        for (const char *name : {"a/one.flac", "a/b/two.FLAC", "with space/three four.flac", "new\nline.flac",
                                 "bytes \xff\xfe.flac"})
            write_bytes_making_folders(root + "/" + name, fx.bytes);
        write_bytes_making_folders(root + "/notes.txt", {'x'});
        // Outside root, so the walk can reach it only through the two links below.
        write_bytes_making_folders(dir.path + "/elsewhere/linked.flac", fx.bytes);
        fs::create_directory_symlink(dir.path + "/elsewhere", root + "/linked folder"); // not followed
        fs::create_symlink(dir.path + "/elsewhere/linked.flac", root + "/a/link.flac");  // taken
    }
};

TEST(Library, FoldersAreWalkedAndMirrored)
{
    // Six inputs are expected: the five files written under root and the linked file. The text
    // file and the linked folder add none.
    Library lib;
    const std::string out = lib.dir.path + "/out/deeper"; // made when missing
    CommandResult r = mediaconv("convert -q -r " + q(lib.root) + " -d " + q(out));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(files_under(out), (std::set<std::string>{"a/one.wav", "a/b/two.wav", "a/link.wav", "with space/three four.wav",
                                                       "new\nline.wav", "bytes \xff\xfe.wav"}));
    // The samples are checked as well as the name, for the file whose name is most easily broken
    // in two.
    EXPECT_EQ(wav_data(out + "/new\nline.wav"), expected_pcm(lib.fx, 16));
    // A folder named on the command line is followed when it is a link, as find -H does.
    fs::create_directory_symlink(lib.root + "/a", lib.dir.path + "/to a");
    ASSERT_EQ(mediaconv("convert -q -r " + q(lib.dir.path + "/to a") + " -d " + q(lib.dir.path + "/h")).exit_code, 0);
    // Paths are relative to the folder named, so "a" and the link's own name are both absent from
    // the outputs.
    EXPECT_EQ(files_under(lib.dir.path + "/h"), (std::set<std::string>{"one.wav", "b/two.wav", "link.wav"}));
    // A folder without -r is a usage error (2), not a failed file (1).
    CommandResult no_r = mediaconv("convert -q " + q(lib.root) + " -d " + q(lib.dir.path + "/x"));
    EXPECT_EQ(no_r.exit_code, 2);
    EXPECT_NE(no_r.err.find("give -r"), std::string::npos) << no_r.err;
    CommandResult t = mediaconv("test -r " + q(lib.root));
    EXPECT_EQ(t.exit_code, 0) << t.err;
    // One line for each file, so a newline printed raw from a name would make this seven.
    EXPECT_EQ(std::count(t.out.begin(), t.out.end(), '\n'), 6);
}

TEST(Library, FileListsNameAsTheCommandLineDoes)
{
    Library lib;
    for (bool nul : {false, true}) {
        const std::string list = lib.dir.path + "/list", out = lib.dir.path + (nul ? "/n" : "/l");
        std::ofstream f(list, std::ios::binary);
        // Only a NUL can separate names that contain newlines, so the file with a newline in its
        // name is listed in the second round alone.
        const char sep = nul ? '\0' : '\n';
        f << lib.root + "/a/one.flac" << sep << lib.root + "/with space/three four.flac" << sep;
        if (nul)
            f << lib.root + "/new\nline.flac" << sep;
        // Closing flushes the list; without it the command could read an empty or partial file.
        f.close();
        // The list comes through standard input, which is what "-" names. The parentheses make the
        // redirection part of one grouped command.
        CommandResult r = run_command("(" + q(MC) + " convert -q --files-from - " + (nul ? "-0 " : "") + "-d " + q(out) + " < " + q(list) + ")");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Files named one by one land directly in the output folder, without the folders they came
        // from, unlike files found by a walk.
        std::set<std::string> want{"one.wav", "three four.wav"};
        if (nul)
            want.insert("new\nline.wav");
        EXPECT_EQ(files_under(out), want);
    }
    // With -r, folders in the list are walked.
    std::ofstream(lib.dir.path + "/dirs") << lib.root + "/a\n";
    ASSERT_EQ(mediaconv("convert -q -r --files-from " + q(lib.dir.path + "/dirs") + " -d " + q(lib.dir.path + "/w")).exit_code, 0);
    // The same three as in a walk of that folder: one, b/two and link.
    EXPECT_EQ(files_under(lib.dir.path + "/w").size(), 3u);
}

TEST(Library, ShardsAreDisjointAndCoverTheLibrary)
{
    Library lib;
    // A multiset keeps repeats, so a file taken by two shards shows up twice instead of vanishing.
    std::multiset<std::string> seen;
    for (int k = 0; k < 3; k++) {
        CommandResult r = mediaconv("test -r --shard " + std::to_string(k) + "/3 " + q(lib.root));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            seen.insert(line);
    }
    EXPECT_EQ(seen.size(), 6u); // the name with a newline is shown escaped, on one line
    // Six lines in all and no two alike: together these show that no file is taken twice and none
    // is left out.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
    // Shards count from 0, so 3/3 is one past the last. The others have a zero count, a letter, no
    // count, a negative index and a part too many.
    for (const char *bad : {"3/3", "1/0", "a/2", "1", "-1/2", "1/2/3"}) {
        CommandResult r = mediaconv("test -r --shard " + std::string(bad) + " " + q(lib.root));
        EXPECT_EQ(r.exit_code, 2) << bad;
    }
}

TEST(Library, TemplatesNameOutputsFromTags)
{
    TempDir dir;
    FixtureOptions o;
    o.samples = 3000;
    // The slash in the title must not make a folder, so it becomes "Song-One", and track 3 is
    // padded to "03".
    o.comment_blocks = {{"TITLE=Song/One", "ARTIST=The Band", "ALBUM=Live", "TRACKNUMBER=3", "DATE=1999"}};
    write_bytes_making_folders(dir.path + "/lib/x/in.flac", build_flac(o).bytes);
    // Without tags each field falls back to "unknown", and the track number to "00".
    o.comment_blocks = {};
    write_bytes_making_folders(dir.path + "/lib/untagged.flac", build_flac(o).bytes);
    // The template decides the folders too: in.flac lies in lib/x, yet no "x" appears in the
    // outputs. The single quotes keep the shell from reading the spaces and parentheses.
    CommandResult r = mediaconv("convert -q -r --name '{artist}/{album} ({date})/{tracknumber} {title}' " + q(dir.path + "/lib") +
                                " -d " + q(dir.path + "/out"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(files_under(dir.path + "/out"),
              (std::set<std::string>{"The Band/Live (1999)/03 Song-One.wav", "unknown/unknown (unknown)/00 unknown.wav"}));
    // A template that starts at the filesystem root would leave the -d folder, so it is refused as
    // a usage error.
    EXPECT_EQ(mediaconv("convert -q --name '/abs' " + q(dir.path + "/lib/untagged.flac") + " -d " + q(dir.path + "/o")).exit_code, 2);
}

TEST(Library, SkipExistingLeavesCompleteOutputsAndRedoesTheRest)
{
    Library lib;
    const std::string out = lib.dir.path + "/out";
    for (const char *format : {"wav", "raw"}) {
        // Each format starts from an empty folder, so that the first run writes all six outputs.
        fs::remove_all(out);
        const std::string args = "convert -q -r --format " + std::string(format) + " " + q(lib.root) + " -d " + q(out);
        ASSERT_EQ(mediaconv(args).exit_code, 0);
        const std::string one = out + "/a/one." + format, two = out + "/a/b/two." + format;
        // Cut short, and a stale temporary a killed run left; a temporary that a running writer
        // holds is kept.
        fs::resize_file(two, fs::file_size(two) - 2);
        const std::string stale = out + "/a/.mediaconv-AbCdEf", held = out + "/a/.mediaconv-HeLdXx";
        write_bytes_making_folders(stale, {1});
        write_bytes_making_folders(held, {1});
        // Access and modification time, in seconds since 1970. Both temporaries get the same old
        // age, so only the lock tells the held one from the stale one.
        struct utimbuf old{1000000000, 1000000000};
        utime(stale.c_str(), &old);
        utime(held.c_str(), &old);
        const int lock = ::open(held.c_str(), O_RDONLY);
        // The lock belongs to this open of the file, so a process that opens the file itself finds
        // it taken. It must last until the command has finished, hence the close after the run.
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        // An old time on a complete output: any rewrite would replace it with the present.
        utime(one.c_str(), &old);
        CommandResult r = mediaconv(args + " --skip-existing --report -");
        ::close(lock);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::vector<nlohmann::json> records = lines_of(r.out);
        // One record for each of the six files, then the summary, which comes last.
        ASSERT_EQ(records.size(), 7u);
        EXPECT_EQ(records.back()["summary"]["skipped"], 5) << r.out;
        EXPECT_EQ(records.back()["summary"]["ok"], 1);
        for (const auto &rec : records) {
            // A skipped file is not decoded, so there is no sample count to report.
            if (rec.contains("status") && rec["status"] == "skipped") {
                EXPECT_TRUE(rec["samples"].is_null());
            }
        }
        EXPECT_EQ(fs::last_write_time(one), fs::last_write_time(one)); // untouched
        struct stat st;
        stat(one.c_str(), &st);
        // The time set before the run is still there, so the file was not written again.
        EXPECT_EQ(st.st_mtime, 1000000000) << format;
        // Both outputs come from the same FLAC bytes, so equal sizes mean that the two missing
        // bytes are back.
        EXPECT_EQ(fs::file_size(two), fs::file_size(one)) << format;
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_TRUE(fs::exists(held));
        fs::remove(held);
    }
    // -f asks to overwrite and --skip-existing to leave alone, so the pair is refused.
    EXPECT_EQ(mediaconv("convert -q -f --skip-existing -r " + q(lib.root) + " -d " + q(out)).exit_code, 2);
}

// A library of album images (a sheet stored in each), track files and what is not FLAC.
struct Images {
    TempDir dir;
    // Three seconds at 44100 Hz, 132300 samples.
    Fixture fx = album(44100, 44100 * 3);
    std::string root = dir.path + "/lib";
    Images()
    {
        write_bytes_making_folders(root + "/x/album.flac", fx.bytes);
        write_bytes_making_folders(root + "/x/plain.flac", fx.bytes);
        // Nothing but the letter x, so there is no FLAC marker and the file fails as a format
        // error, before any decoding.
        write_bytes_making_folders(root + "/y/broken.flac", std::vector<uint8_t>(4000, 'x'));
        // A copy, so that fx stays intact for the expected samples. The damage is done before
        // metaflac adds the sheet, while frame_offsets still match the bytes.
        Fixture damaged = fx;
        damaged.bytes[damaged.frame_offsets[20] + 40] ^= 0x55; // in track 02
        write_bytes_making_folders(root + "/y/damaged.flac", damaged.bytes);
        write_text(dir.path + "/a.cue", cue_sheet("three"));
        for (const char *image : {"/x/album.flac", "/y/damaged.flac"})
            EXPECT_EQ(run_command("metaflac --set-tag-from-file=CUESHEET=" + q(dir.path + "/a.cue") + " " + q(root + image)).exit_code, 0);
    }
};

// Records by "input track" (the track "-" when null).
std::map<std::string, nlohmann::json> records_by_track(const std::vector<nlohmann::json> &records, const std::string &root)
{
    // Keys look like "x/album.flac 2" or "x/plain.flac -". The summary has no input and is passed
    // over; a second record for the same key would replace the first.
    std::map<std::string, nlohmann::json> out;
    for (const auto &r : records)
        if (r.contains("input"))
            out[fs::relative(r["input"].get<std::string>(), root).string() + " " +
                (r["track"].is_null() ? "-" : std::to_string(r["track"].get<int>()))] = r;
    return out;
}

TEST(Library, SplitsAreJobsOfTheLibrary)
{
    Images lib;
    const std::string out = lib.dir.path + "/out", report = lib.dir.path + "/r.jsonl";
    CommandResult r = mediaconv("convert -q --split -r " + q(lib.root) + " -d " + q(out) + " --report " + q(report));
    EXPECT_EQ(r.exit_code, 1);
    // Failures are counted by file, not by track: damaged.flac loses two tracks but counts once,
    // beside broken.flac.
    EXPECT_NE(r.err.find("mediaconv: 2 of 4 files failed"), std::string::npos) << r.err;
    // Each album in a folder named after it, under its mirrored folder; a file without a sheet
    // converted whole, as convert -d would; damage keeps the tracks before it.
    EXPECT_EQ(files_under(out), (std::set<std::string>{"x/album/01 - One.wav", "x/album/02 - Two.wav", "x/album/03 - Three.wav",
                                                       "x/plain.wav", "y/damaged/01 - One.wav"}));
    // Track 02 starts at 1 second and 33 cue frames of 588 samples, 44100 + 19404 = 63504, and
    // ends at 2 seconds and 1 frame, 88200 + 588 = 88788. That makes 25284 samples.
    EXPECT_EQ(wav_data(out + "/x/album/02 - Two.wav"), expected_pcm(lib.fx, 16, 63504, 88788 - 63504));
    std::vector<uint8_t> bytes = read_file(report);
    auto by = records_by_track(lines_of(std::string(bytes.begin(), bytes.end())), lib.root);
    // Three tracks each for the album and the damaged image, and one record each for the plain and
    // the broken file.
    ASSERT_EQ(by.size(), 8u);
    for (const char *ok : {"x/album.flac 1", "x/album.flac 2", "x/album.flac 3", "x/plain.flac -", "y/damaged.flac 1"})
        EXPECT_EQ(by[ok]["status"], "ok") << ok;
    EXPECT_EQ(by["x/album.flac 3"]["output"], out + "/x/album/03 - Three.wav");
    EXPECT_EQ(by["x/album.flac 2"]["samples"], 88788 - 63504);
    EXPECT_EQ(by["x/plain.flac -"]["md5"], "ok");
    EXPECT_EQ(by["y/broken.flac -"]["error"]["class"], "format");
    for (const char *lost : {"y/damaged.flac 2", "y/damaged.flac 3"}) { // what the damage cost
        EXPECT_EQ(by[lost]["status"], "failed") << lost;
        EXPECT_EQ(by[lost]["error"]["class"], "decode") << lost;
        EXPECT_EQ(by[lost]["md5"], "unchecked") << lost;
    }

    // A track cut short is redone alone; what is complete is left.
    fs::resize_file(out + "/x/album/02 - Two.wav", 1000);
    // The epoch of the file clock, a time no fresh write would leave, so it shows later whether
    // track 01 was touched.
    fs::last_write_time(out + "/x/album/01 - One.wav", fs::file_time_type{});
    // The exit code is not checked here, since the broken and the damaged file are still in the
    // library.
    r = mediaconv("convert -q --split -r " + q(lib.root) + " -d " + q(out) + " --skip-existing --report -");
    by = records_by_track(lines_of(r.out), lib.root);
    EXPECT_EQ(by["x/album.flac 2"]["status"], "ok");
    for (const char *kept : {"x/album.flac 1", "x/album.flac 3", "x/plain.flac -"})
        EXPECT_EQ(by[kept]["status"], "skipped") << kept;
    EXPECT_EQ(wav_data(out + "/x/album/02 - Two.wav"), expected_pcm(lib.fx, 16, 63504, 88788 - 63504));
    EXPECT_EQ(fs::last_write_time(out + "/x/album/01 - One.wav"), fs::file_time_type{});

    // Shards by the image: disjoint, and together the library.
    std::multiset<std::string> seen;
    for (const char *shard : {"0/2", "1/2"}) {
        CommandResult t = mediaconv("test --split -r " + q(lib.root) + " --shard " + shard + " --report -");
        // An image gives a record for each track; the set brings them down to one path for each
        // shard. In the multiset, an image divided between shards would then appear twice.
        std::set<std::string> inputs;
        for (const auto &rec : lines_of(t.out))
            if (rec.contains("input"))
                inputs.insert(rec["input"].get<std::string>());
        seen.insert(inputs.begin(), inputs.end());
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{lib.root + "/x/album.flac", lib.root + "/x/plain.flac",
                                                lib.root + "/y/broken.flac", lib.root + "/y/damaged.flac"}));

    // A shard or a list that keeps one album still gives it a folder of its own.
    for (const char *shard : {"0/2", "1/2"})
        EXPECT_EQ(mediaconv("convert -q --split -r " + q(lib.root + "/x") + " --shard " + shard + " -d " + q(lib.dir.path + "/sh")).exit_code, 0);
    // Both shards write to the same folder, so the result does not depend on which of them gets
    // the album.
    EXPECT_EQ(files_under(lib.dir.path + "/sh"), (std::set<std::string>{"album/01 - One.wav", "album/02 - Two.wav",
                                                                         "album/03 - Three.wav", "plain.wav"}));

    // Files listed, one of them missing: the others go on.
    write_text(lib.dir.path + "/list", lib.root + "/x/album.flac\n" + lib.root + "/nowhere.flac\n");
    r = mediaconv("convert -q --split --files-from " + q(lib.dir.path + "/list") + " -d " + q(lib.dir.path + "/listed"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("nowhere.flac: not found"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("mediaconv: 1 of 2 files failed"), std::string::npos) << r.err;
    EXPECT_EQ(files_under(lib.dir.path + "/listed").size(), 3u);
}

TEST(Library, WhatAWalkCannotTakeIsAFailedRecord)
{
    TempDir dir;
    // Other users must be able to pass through the temporary folder, or the walk would fail before
    // it reached the library.
    fs::permissions(dir.path, fs::perms::all); // for the user the walk runs as
    Fixture fx = build_flac(2, 16, 5000);
    const std::string root = dir.path + "/lib";
    write_bytes_making_folders(root + "/good.flac", fx.bytes);
    write_bytes_making_folders(root + "/shut/hidden.flac", fx.bytes);
    fs::create_symlink(dir.path + "/gone.flac", root + "/dangling.flac");
    // Opening a FIFO to read waits for a writer, and there is none here, so the walk has to report
    // it by its type instead of opening it.
    ASSERT_EQ(mkfifo((root + "/fifo.flac").c_str(), 0644), 0);
    // Making a device node takes privileges, and without them the test ends at this assertion.
    ASSERT_EQ(run_command("mknod " + q(root + "/device.flac") + " c 1 3").exit_code, 0); // a null device of its own
    // A link to itself, which can never be resolved. It must be told apart from the dangling one,
    // whose target is just absent.
    fs::create_symlink(root + "/loop.flac", root + "/loop.flac");
    // Read without execute permission: the names inside can be listed, but nothing inside can be
    // examined or opened.
    fs::permissions(root + "/shut", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read); // listed, not entered
    fs::permissions(root, fs::perms::all);
    // As root every folder can be entered: the walk runs as nobody.
    const bool can_drop = run_command("command -v setpriv").exit_code == 0 && geteuid() == 0;
    // Without the drop the prefix is empty and the command runs as the current user.
    const std::string as = can_drop ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    CommandResult r = run_command("(" + as + q(MC) + " test -r " + q(root) + " --report -)");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Keyed by the last part of the path, which is unique here. The folder that cannot be entered
    // has a record too, under "shut".
    std::map<std::string, nlohmann::json> by;
    for (const auto &rec : lines_of(r.out))
        if (rec.contains("input"))
            by[fs::path(rec["input"].get<std::string>()).filename().string()] = rec;
    EXPECT_EQ(by["good.flac"]["status"], "ok");
    struct Case {
        const char *name, *message;
    };
    for (const Case &c : {Case{"dangling.flac", "not found"}, Case{"fifo.flac", "is a FIFO, not a file"},
                          Case{"device.flac", "is a device, not a file"}, Case{"loop.flac", "is a symlink loop"}}) {
        EXPECT_EQ(by[c.name]["error"]["message"], c.message) << c.name << r.out;
        EXPECT_EQ(by[c.name]["error"]["class"], "open") << c.name;
    }
    // Root passes over permission bits, so the closed folder is checked only when the walk ran as
    // another user.
    if (can_drop) {
        EXPECT_EQ(by["shut"]["error"]["class"], "open") << r.out;
        EXPECT_EQ(by["shut"]["error"]["message"], "cannot enter the folder: Permission denied") << r.out;
    }
    // Opened again so that the folder's contents can be removed by an ordinary user.
    fs::permissions(root + "/shut", fs::perms::all);
}

} // namespace
