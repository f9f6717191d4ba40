// Whole libraries: walked trees mirrored, file lists, shards, names from tags, re-runs that skip
// what is complete.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <utime.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "jobs/jobs.h"
#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// write_bytes, making the parent folders first.
void write_bytes_making_folders(const std::string &path, const std::vector<uint8_t> &b)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), static_cast<long>(b.size()));
}

std::set<std::string> files_under(const std::string &dir)
{
    std::set<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out.insert(fs::relative(e.path(), dir).string());
    return out;
}

TEST(Shard, TheHashIsFnv1a64AndNeverChanges)
{
    struct Case {
        std::string path;
        uint64_t hash;
        uint64_t of4;
    };
    for (const Case &c : {Case{"", 0xcbf29ce484222325ull, 1}, Case{"a", 0xaf63dc4c8601ec8cull, 0},
                          Case{"artist/album/01 - one.flac", 0xbedf09fa3ba22345ull, 1},
                          Case{"caf\xc3\xa9.flac", 0x62d20b4b9e390aebull, 3}, Case{"x\ny.flac", 0xbad04a7bff03d5c2ull, 2}}) {
        EXPECT_EQ(fnv1a64(c.path), c.hash) << c.path;
        EXPECT_EQ(fnv1a64(c.path) % 4, c.of4) << c.path;
    }
}

// A library: nested folders, odd names, a folder and a file linked in, and what is not FLAC.
struct Library {
    TempDir dir;
    Fixture fx = build_flac(2, 16, 5000);
    std::string root = dir.path + "/lib";
    Library()
    {
        for (const char *name : {"a/one.flac", "a/b/two.FLAC", "with space/three four.flac", "new\nline.flac",
                                 "bytes \xff\xfe.flac"})
            write_bytes_making_folders(root + "/" + name, fx.bytes);
        write_bytes_making_folders(root + "/notes.txt", {'x'});
        write_bytes_making_folders(dir.path + "/elsewhere/linked.flac", fx.bytes);
        fs::create_directory_symlink(dir.path + "/elsewhere", root + "/linked folder"); // not followed
        fs::create_symlink(dir.path + "/elsewhere/linked.flac", root + "/a/link.flac");  // taken
    }
};

TEST(Library, FoldersAreWalkedAndMirrored)
{
    Library lib;
    const std::string out = lib.dir.path + "/out/deeper"; // made when missing
    CommandResult r = mediaconv("convert -q -r " + q(lib.root) + " -d " + q(out));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(files_under(out), (std::set<std::string>{"a/one.wav", "a/b/two.wav", "a/link.wav", "with space/three four.wav",
                                                       "new\nline.wav", "bytes \xff\xfe.wav"}));
    EXPECT_EQ(wav_data(out + "/new\nline.wav"), expected_pcm(lib.fx, 16));
    // A folder named on the command line is followed when it is a link, as find -H does.
    fs::create_directory_symlink(lib.root + "/a", lib.dir.path + "/to a");
    ASSERT_EQ(mediaconv("convert -q -r " + q(lib.dir.path + "/to a") + " -d " + q(lib.dir.path + "/h")).exit_code, 0);
    EXPECT_EQ(files_under(lib.dir.path + "/h"), (std::set<std::string>{"one.wav", "b/two.wav", "link.wav"}));
    CommandResult no_r = mediaconv("convert -q " + q(lib.root) + " -d " + q(lib.dir.path + "/x"));
    EXPECT_EQ(no_r.exit_code, 2);
    EXPECT_NE(no_r.err.find("give -r"), std::string::npos) << no_r.err;
    CommandResult t = mediaconv("test -r " + q(lib.root));
    EXPECT_EQ(t.exit_code, 0) << t.err;
    EXPECT_EQ(std::count(t.out.begin(), t.out.end(), '\n'), 6);
}

TEST(Library, FileListsNameAsTheCommandLineDoes)
{
    Library lib;
    for (bool nul : {false, true}) {
        const std::string list = lib.dir.path + "/list", out = lib.dir.path + (nul ? "/n" : "/l");
        std::ofstream f(list, std::ios::binary);
        const char sep = nul ? '\0' : '\n';
        f << lib.root + "/a/one.flac" << sep << lib.root + "/with space/three four.flac" << sep;
        if (nul)
            f << lib.root + "/new\nline.flac" << sep;
        f.close();
        CommandResult r = run_command("(" + q(MC) + " convert -q --files-from - " + (nul ? "-0 " : "") + "-d " + q(out) + " < " + q(list) + ")");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::set<std::string> want{"one.wav", "three four.wav"};
        if (nul)
            want.insert("new\nline.wav");
        EXPECT_EQ(files_under(out), want);
    }
    // With -r, folders in the list are walked.
    std::ofstream(lib.dir.path + "/dirs") << lib.root + "/a\n";
    ASSERT_EQ(mediaconv("convert -q -r --files-from " + q(lib.dir.path + "/dirs") + " -d " + q(lib.dir.path + "/w")).exit_code, 0);
    EXPECT_EQ(files_under(lib.dir.path + "/w").size(), 3u);
}

TEST(Library, ShardsAreDisjointAndCoverTheLibrary)
{
    Library lib;
    std::multiset<std::string> seen;
    for (int k = 0; k < 3; k++) {
        CommandResult r = mediaconv("test -r --shard " + std::to_string(k) + "/3 " + q(lib.root));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            seen.insert(line);
    }
    EXPECT_EQ(seen.size(), 6u); // the name with a newline is shown escaped, on one line
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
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
    o.comment_blocks = {{"TITLE=Song/One", "ARTIST=The Band", "ALBUM=Live", "TRACKNUMBER=3", "DATE=1999"}};
    write_bytes_making_folders(dir.path + "/lib/x/in.flac", build_flac(o).bytes);
    o.comment_blocks = {};
    write_bytes_making_folders(dir.path + "/lib/untagged.flac", build_flac(o).bytes);
    CommandResult r = mediaconv("convert -q -r --name '{artist}/{album} ({date})/{tracknumber} {title}' " + q(dir.path + "/lib") +
                                " -d " + q(dir.path + "/out"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(files_under(dir.path + "/out"),
              (std::set<std::string>{"The Band/Live (1999)/03 Song-One.wav", "unknown/unknown (unknown)/00 unknown.wav"}));
    EXPECT_EQ(mediaconv("convert -q --name '/abs' " + q(dir.path + "/lib/untagged.flac") + " -d " + q(dir.path + "/o")).exit_code, 2);
}

TEST(Library, SkipExistingLeavesCompleteOutputsAndRedoesTheRest)
{
    Library lib;
    const std::string out = lib.dir.path + "/out";
    for (const char *format : {"wav", "raw"}) {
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
        struct utimbuf old{1000000000, 1000000000};
        utime(stale.c_str(), &old);
        utime(held.c_str(), &old);
        const int lock = ::open(held.c_str(), O_RDONLY);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        utime(one.c_str(), &old);
        CommandResult r = mediaconv(args + " --skip-existing --report -");
        ::close(lock);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::vector<nlohmann::json> records = lines_of(r.out);
        ASSERT_EQ(records.size(), 7u);
        EXPECT_EQ(records.back()["summary"]["skipped"], 5) << r.out;
        EXPECT_EQ(records.back()["summary"]["ok"], 1);
        for (const auto &rec : records) {
            if (rec.contains("status") && rec["status"] == "skipped") {
                EXPECT_TRUE(rec["samples"].is_null());
            }
        }
        EXPECT_EQ(fs::last_write_time(one), fs::last_write_time(one)); // untouched
        struct stat st;
        stat(one.c_str(), &st);
        EXPECT_EQ(st.st_mtime, 1000000000) << format;
        EXPECT_EQ(fs::file_size(two), fs::file_size(one)) << format;
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_TRUE(fs::exists(held));
        fs::remove(held);
    }
    EXPECT_EQ(mediaconv("convert -q -f --skip-existing -r " + q(lib.root) + " -d " + q(out)).exit_code, 2);
}

} // namespace
