// Hostile and unusual files: each ends in a clean error, or in the decodable audio and then the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace {

enum class Outcome {
    open_fails,    // a negative open result, nothing else
    all_audio,     // every sample, then the end-of-stream code
    prefix,        // the opening part of the audio (possibly none), then a negative code
};

// Offsets count from the start of the file and point at block headers. The marker (4), a block
// header (4) and the STREAMINFO body (34) put the next header at 42.
struct Base {
    Fixture fx;
    std::vector<uint8_t> pcm;
    size_t vc_offset, padding_offset;
};

// Built on the first call and shared by the tests here, so a test that alters the bytes must work
// on its own copy.
const Base &base()
{
    static const Base b = [] {
        FixtureOptions o;
        o.samples = 20000;
        o.comment_blocks = {{"TITLE=Base", "ARTIST=Someone", "DATE=2001"}};
        // The offsets given here are placeholders. Both are set again once the padding block has
        // gone in ahead of the comment block.
        Base b{build_flac(o), {}, 42, 0};
        b.pcm = expected_pcm(b.fx, 16);
        // The block type is 1, PADDING. The tests read audio_offset and frame_offsets after this,
        // so the insertion has to move them along with the bytes.
        insert_metadata_block(b.fx, metadata_block(1, std::vector<uint8_t>(2000, 0)));
        b.padding_offset = 42;
        // The padding takes over offset 42 and pushes the comment block back by its header and
        // body, to 2046.
        b.vc_offset = 42 + 4 + 2000;
        return b;
    }();
    return b;
}

// Writes the bytes to a temporary file, decodes it through the plugin and compares the open
// result, the joined audio and the end code with the outcome.
void check(const std::vector<uint8_t> &bytes, Outcome outcome, const std::vector<uint8_t> &pcm,
           const std::string &name)
{
    SCOPED_TRACE(name);
    TempFile f(bytes);
    StdoutCapture quiet_diagnostics;
    Decoded d = decode_through_framework(f.path);
    quiet_diagnostics.finish();
    std::vector<uint8_t> got = d.joined();
    // The size test comes first because std::equal reads as many bytes from pcm as got holds, and
    // would run past its end if got were longer.
    bool is_prefix = got.size() <= pcm.size() && std::equal(got.begin(), got.end(), pcm.begin());
    switch (outcome) {
    case Outcome::open_fails:
        EXPECT_LT(d.open_result, 0);
        break;
    case Outcome::all_audio:
        ASSERT_EQ(d.open_result, 0);
        EXPECT_EQ(got, pcm);
        EXPECT_EQ(d.end_code, HOST_ERROR_EOF);
        break;
    case Outcome::prefix:
        ASSERT_EQ(d.open_result, 0);
        EXPECT_TRUE(is_prefix) << got.size() << " bytes";
        EXPECT_LT(d.end_code, 0);
        // Strictly shorter, so a file that yields all its audio and then an error does not pass as
        // a prefix. An empty result does pass.
        EXPECT_LT(got.size(), pcm.size());
        break;
    }
}

TEST(Malformed, CutAtAndInsideEveryMetadataBlock)
{
    const Base &b = base();
    const size_t audio = b.fx.audio_offset;
    // The cuts fall inside the marker (0, 3), right after it (4), in and after the STREAMINFO
    // header (6, 8), one byte short of its body and at its end (41, 42), and likewise around the
    // padding (44, 46, 2046) and the comment block. The last ones leave no frame at all, a broken
    // first frame, or a first frame lacking one byte.
    std::vector<size_t> cuts = {0, 3, 4, 6, 8, 20, 41, 42, 44, 46, 1000, 2046, 2047, 2050, b.vc_offset + 10,
                                audio - 1, audio, audio + 1, audio + 20, b.fx.frame_offsets[1] - 1};
    for (size_t cut : cuts) {
        std::vector<uint8_t> bytes(b.fx.bytes.begin(), b.fx.bytes.begin() + static_cast<long>(cut));
        // A cut exactly at audio leaves the metadata whole, so the open must succeed and the audio
        // is an empty prefix.
        check(bytes, cut < audio ? Outcome::open_fails : Outcome::prefix, b.pcm, "cut at " + std::to_string(cut));
    }
}

struct Patch {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> apply;
    Outcome outcome;
};

// Writes the low 24 bits of v with the high byte first, the form of a FLAC block length. Higher
// bits are dropped.
void put24(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v >> 16);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
    b[at + 2] = static_cast<uint8_t>(v);
}

TEST(Malformed, PatchedStreams)
{
    const Base &b = base();
    const size_t vc = b.vc_offset;
    // In STREAMINFO, bytes 8 to 11 hold the block sizes, bits 3 to 1 of byte 20 the channels less
    // one, and the five bits after them the depth less one, so setting 0x0E gives 8 channels. In
    // the comment block, the 4-byte header, the 4-byte vendor length and the 12-byte vendor string
    // put the comment count at vc + 20. These lengths are little-endian, so patching byte 3 of one
    // makes it huge. Wrong parameters show up against the frames, hence a prefix, while faults
    // confined to the tags cost no audio.
    const Patch patches[] = {
        {"rate_0", [](auto &x) { set_streaminfo_rate(x, 0); }, Outcome::prefix},
        {"rate_max", [](auto &x) { set_streaminfo_rate(x, 0xFFFFF); }, Outcome::prefix},
        {"channels_8", [](auto &x) { x[20] |= 0x0E; }, Outcome::prefix},
        {"bits_1", [](auto &x) { x[20] &= 0xFE; x[21] &= 0x0F; }, Outcome::prefix},
        {"bits_32", [](auto &x) { x[20] |= 0x01; x[21] |= 0xF0; }, Outcome::prefix},
        {"min_block_over_max", [](auto &x) { x[8] = 0x10; x[9] = 0x00; x[10] = 0x00; x[11] = 0x10; },
         Outcome::all_audio},
        {"max_block_65535", [](auto &x) { x[10] = 0xFF; x[11] = 0xFF; }, Outcome::all_audio},
        {"total_beyond_file", [](auto &x) { set_streaminfo_total(x, 1ull << 35); }, Outcome::all_audio},
        {"block_length_past_end", [vc](auto &x) { put24(x, vc + 1, 0xFFFFFF); }, Outcome::open_fails},
        {"streaminfo_length_0", [](auto &x) { put24(x, 5, 0); }, Outcome::open_fails},
        {"comment_count_too_big", [vc](auto &x) { x[vc + 4 + 4 + 12] = 0xFF; x[vc + 4 + 4 + 12 + 1] = 0xFF; },
         Outcome::all_audio},
        {"comment_length_too_big", [vc](auto &x) { x[vc + 4 + 4 + 12 + 4 + 3] = 0x7F; }, Outcome::all_audio},
        {"vendor_length_too_big", [vc](auto &x) { x[vc + 4 + 3] = 0x40; }, Outcome::open_fails},
        {"unknown_block_type", [vc](auto &x) { x[vc] = static_cast<uint8_t>((x[vc] & 0x80) | 100); },
         Outcome::all_audio},
        {"garbage_after_last_frame", [](auto &x) { x.insert(x.end(), 777, 0xA5); }, Outcome::all_audio},
        {"sync_codes_after_last_frame", [](auto &x) { for (int i = 0; i < 50; i++) { x.push_back(0xFF); x.push_back(0xF8); } },
         Outcome::all_audio},
        {"noise_over_a_middle_frame",
         [&b](auto &x) {
             // Overwrites the third frame whole, header included. The two frames before it still
             // decode, and the intact ones after it must not be passed off as following them.
             for (size_t i = b.fx.frame_offsets[2]; i < b.fx.frame_offsets[3]; i++)
                 x[i] = static_cast<uint8_t>(i * 37);
         },
         Outcome::prefix},
        {"frame_header_reserved_bits", [&b](auto &x) { x[b.fx.frame_offsets[1] + 1] |= 0x02; }, Outcome::prefix},
    };
    for (const Patch &p : patches) {
        // Each patch starts from the unpatched bytes, so the edits do not add up.
        std::vector<uint8_t> bytes = b.fx.bytes;
        p.apply(bytes);
        check(bytes, p.outcome, b.pcm, p.name);
    }
}

TEST(Malformed, FilesThatAreBarelyFlac)
{
    check({}, Outcome::open_fails, {}, "empty file");
    // After the marker, zeros read as a STREAMINFO header of length 0. The 0xFF bytes below read
    // as a last block of type 127 that is longer than the file.
    std::vector<uint8_t> zeros(1025, 0);
    std::memcpy(zeros.data(), "fLaC", 4);
    check(zeros, Outcome::open_fails, {}, "fLaC and zeros");
    std::vector<uint8_t> ones(5000, 0xFF);
    std::memcpy(ones.data(), "fLaC", 4);
    check(ones, Outcome::open_fails, {}, "fLaC and 0xFF");

    const Base &b = base();
    std::vector<uint8_t> id3(1000 + b.fx.bytes.size(), 0);
    // ID3v2 sizes carry seven bits a byte: 7 x 128 + 94 = 990. With the ten header bytes the FLAC
    // marker lies at 1000, where it is copied below.
    const uint8_t header[10] = {'I', 'D', '3', 4, 0, 0, 0, 0, 7, 0x5E}; // 990 bytes of tag body
    std::copy(header, header + 10, id3.begin());
    std::copy(b.fx.bytes.begin(), b.fx.bytes.end(), id3.begin() + 1000);
    check(id3, Outcome::all_audio, b.pcm, "ID3v2 before the marker");
}

TEST(Malformed, ParametersChangeMidStream)
{
    FixtureOptions a;
    a.samples = 12288;
    Fixture fa = build_flac(a);
    std::vector<uint8_t> first = expected_pcm(fa, 16);
    struct Change {
        const char *name;
        std::function<void(FixtureOptions &)> set;
    };
    for (const Change &c : {Change{"rate", [](auto &o) { o.sample_rate = 48000; }},
                            Change{"channels", [](auto &o) { o.channels = 1; }},
                            Change{"bits", [](auto &o) { o.bits = 8; }}}) {
        FixtureOptions o = a;
        c.set(o);
        Fixture fb = build_flac(o);
        std::vector<uint8_t> spliced = fa.bytes;
        // Only the frames of the second stream are appended, without its metadata, so the change
        // shows in the frame headers alone.
        spliced.insert(spliced.end(), fb.bytes.begin() + static_cast<long>(fb.audio_offset), fb.bytes.end());
        // The total covers both halves, 2 x 12288, so the stated length gives no reason to stop at
        // the splice.
        set_streaminfo_total(spliced, 24576);
        std::vector<uint8_t> pcm = first;
        // The prefix outcome wants less audio than pcm holds, so pcm is doubled to leave the first
        // half a proper prefix.
        pcm.resize(pcm.size() * 2, 0); // the second half never arrives
        check(spliced, Outcome::prefix, pcm, c.name);
        TempFile f(spliced);
        Decoded d = decode_through_framework(f.path);
        EXPECT_EQ(d.joined(), first) << c.name; // decoding stops exactly at the change
    }
}

TEST(Malformed, HugeCommentBlocks)
{
    FixtureOptions o;
    o.samples = 5000;
    std::vector<std::string> many;
    for (int i = 0; i < 10000; i++)
        many.push_back("X" + std::to_string(i) + "=v");
    many.push_back("TITLE=Found");
    // Fills the block to 16777215 bytes, the most a 24-bit length can state: vendor length 4,
    // vendor 12, count 4, comment length 4 and "TITLE=" 6 leave 16777185 letters.
    std::string big = "TITLE=" + std::string(16777215 - 4 - 12 - 4 - 4 - 6, 'a');
    for (auto comments : {many, std::vector<std::string>{big}}) {
        o.comment_blocks = {comments};
        Fixture fx = build_flac(o);
        TempFile f(fx.bytes);
        load_built_plugin();
        AVFormatContext *ctx = nullptr;
        ASSERT_EQ(host_open_input_file(&ctx, f.path.c_str()), 0);
        // The length is bounded by the field, so a title that lacks its terminator is not read
        // past the array.
        std::string title(ctx->title, strnlen(ctx->title, sizeof ctx->title));
        // The long title must come back cut to 255 characters. The many small comments are told
        // apart by their count, and there the title is the very last one.
        EXPECT_EQ(title, comments.size() > 1 ? "Found" : std::string(255, 'a'));
        host_close_input_file(ctx);
        EXPECT_EQ(decode_through_framework(f.path).joined(), expected_pcm(fx, 16));
    }
}

// A FLAC file whose PADDING takes it past limit bytes, with its audio after the padding. Sparse.
std::string sparse_flac(const TempDir &dir, uint64_t limit)
{
    FixtureOptions o;
    o.samples = 5000;
    Fixture fx = build_flac(o);
    std::string path = dir.path + "/big.flac";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> head(fx.bytes.begin(), fx.bytes.begin() + 42);
    // Clears the last-block flag, since padding blocks now follow STREAMINFO.
    head[4] &= 0x7F;
    EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), 42);
    uint64_t at = 42;
    const uint32_t chunk = 0xFFFFFF;
    // The 4096 spare bytes let the block that crosses the limit be written: 42 + 128 x 16777219
    // ends 426 bytes past 2^31, and 256 blocks end 810 past 2^32.
    while (at + 4 + chunk < limit + 4096) {
        uint8_t h[4] = {1, 0xFF, 0xFF, 0xFF};
        // Only the header is written. The body stays a hole that reads as zeros and takes up next
        // to no disk space.
        EXPECT_EQ(::pwrite(fd, h, 4, static_cast<off_t>(at)), 4);
        at += 4 + chunk;
    }
    // An empty padding block carrying the last-block flag, so the audio begins right after its
    // four bytes.
    uint8_t last[4] = {0x81, 0, 0, 0};
    EXPECT_EQ(::pwrite(fd, last, 4, static_cast<off_t>(at)), 4);
    at += 4;
    size_t audio = fx.bytes.size() - fx.audio_offset;
    EXPECT_EQ(::pwrite(fd, fx.bytes.data() + fx.audio_offset, audio, static_cast<off_t>(at)),
              static_cast<ssize_t>(audio));
    ::close(fd);
    return path;
}

TEST(LargeFiles, RefusedAtOpenPast2GiB)
{
    // Kept in 32 bits, a size just past 2^31 would turn negative and one just past 2^32 would wrap
    // to a small positive number, so both are tried.
    for (uint64_t limit : {1ull << 31, 1ull << 32}) {
        TempDir dir;
        std::string path = sparse_flac(dir, limit);
        Decoded d = decode_through_framework(path);
        EXPECT_EQ(d.open_result, HOST_ERROR_TOO_LARGE) << limit; // file too large, before any byte is misread
        CommandResult r = run_command(shell_quote(MEDIACONV_PATH) + " convert " + shell_quote(path) + " -o " +
                                      dir.path + "/x.wav");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("file too large (2 GiB or more)"), std::string::npos) << r.err;
    }
}

// The second field of statm is the resident set in pages. With pages of 4096 bytes each counts as
// 4 KiB.
long resident_kib()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(Resources, TenThousandOpensKeepMemoryFlat)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' quarantine grows on purpose; their leak check covers this build";
#endif
    struct Case {
        const char *name;
        std::vector<std::string> comments;
        int warm_up, opens;
    };
    // A hostile 16 MB comment costs its read, not a conversion of the whole value.
    for (const Case &c : {Case{"small tags", {"TITLE=t", "ARTIST=a", "DATE=2000"}, 500, 10000},
                          Case{"16 MB comment", {"TITLE=t", "COMMENT=" + std::string(16000000, 'c')}, 3, 30}}) {
        SCOPED_TRACE(c.name);
        FixtureOptions o;
        o.samples = 5000;
        o.comment_blocks = {c.comments};
        TempFile f(build_flac(o).bytes);
        load_built_plugin();
        auto cycle = [&](int n) {
            for (int i = 0; i < n; i++) {
                AVFormatContext *ctx = nullptr;
                ASSERT_EQ(host_open_input_file(&ctx, f.path.c_str()), 0);
                AVPacket pkt{};
                ASSERT_GT(host_read_packet(ctx, &pkt), 0);
                host_free_packet(&pkt);
                host_close_input_file(ctx);
            }
        };
        // The warm-up lets one-time allocations and the allocator's reserves settle before the
        // first measurement.
        cycle(c.warm_up);
        long before = resident_kib();
        cycle(c.opens);
        long after = resident_kib();
        // Over 10000 opens, 1 MiB allows about 105 bytes each. In the other case a single leaked
        // copy of the 16 MB comment breaks the limit.
        EXPECT_LT(after - before, 1024) << before << " KiB -> " << after << " KiB";
    }
}

} // namespace
