// What a conversion writes: WAV, AIFF and raw as the peers decode them, tags, lengths, big outputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

struct WavCase {
    const char *name;
    unsigned channels, bits;
    uint64_t samples;
};

class ConvertWav : public ::testing::TestWithParam<WavCase> {};

// The expected bytes come from a reference decode of the same file, not from the fixture's own
// samples, so an error in the fixture code cannot hide one in the converter.
TEST_P(ConvertWav, DataChunkMatchesFlacDecode)
{
    const WavCase &c = GetParam();
    TempFile in(build_flac(c.channels, c.bits, c.samples).bytes);
    TempDir dir;
    std::string out = dir.path + "/out.wav";
    CommandResult r = mediaconv("convert -q " + shell_quote(in.path) + " -o " + shell_quote(out));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(wav_data(out), flac_reference_pcm(in.path));
}

// googletest finds this by argument-dependent lookup and prints the case name on failure;
// otherwise it would dump the struct's raw bytes.
void PrintTo(const WavCase &c, std::ostream *os)
{
    *os << c.name;
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores. mono8 has an odd number of data bytes, 30001, the case where RIFF needs a pad byte.
INSTANTIATE_TEST_SUITE_P(Layouts, ConvertWav,
                         ::testing::Values(WavCase{"mono8", 1, 8, 30001}, WavCase{"stereo16", 2, 16, 100000},
                                           WavCase{"six16", 6, 16, 20000}, WavCase{"eight16", 8, 16, 20000}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Convert, RawAiffAndStandardOutput)
{
    Fixture fx = build_flac(2, 16, 20000);
    TempFile in(fx.bytes);
    TempDir dir;
    std::vector<uint8_t> pcm = expected_pcm(fx, 16);
    // The output's extension picks the format here. Standard output has no extension, which is why
    // the loop below passes --format.
    ASSERT_EQ(mediaconv("convert " + shell_quote(in.path) + " -o " + dir.path + "/a.raw").exit_code, 0);
    EXPECT_EQ(read_file(dir.path + "/a.raw"), pcm);
    ASSERT_EQ(mediaconv("convert " + shell_quote(in.path) + " -o " + dir.path + "/a.aiff").exit_code, 0);
    std::vector<uint8_t> aiff = read_file(dir.path + "/a.aiff");
    ASSERT_GT(aiff.size(), pcm.size());
    EXPECT_EQ(std::string(aiff.begin(), aiff.begin() + 4), "FORM");
    // AIFF ends with the big-endian samples.
    EXPECT_EQ(aiff[aiff.size() - 2], pcm[pcm.size() - 1]);
    EXPECT_EQ(aiff[aiff.size() - 1], pcm[pcm.size() - 2]);

    for (const char *format : {"wav", "raw"}) {
        std::string out = dir.path + "/stdout." + format;
        // The output goes through a pipe, which cannot be rewound, so a WAV header has to be right
        // when it is first written.
        CommandResult r = run_command("(" + shell_quote(MC) + " convert " + shell_quote(in.path) + " -o - --format " +
                                      format + " | cat > " + out + ")");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Raw output has no header, so the whole file is compared; for WAV only the data chunk is.
        EXPECT_EQ(std::string(format) == "wav" ? wav_data(out) : read_file(out), pcm) << format;
    }
}

// Several files are converted at once into one directory, then the same list is run with a missing
// file added.
TEST(Convert, BatchConvertsEveryGoodFile)
{
    TempDir src, dst;
    std::vector<std::string> inputs;
    std::vector<Fixture> fixtures;
    for (int i = 0; i < 5; i++) {
        // Channel counts alternate between 1 and 2 and lengths grow from 10000 to 14000, so output
        // mixed up between parallel jobs would not match.
        fixtures.push_back(build_flac(i % 2 + 1, 16, 10000 + 1000 * i));
        std::string p = src.path + "/f" + std::to_string(i) + ".flac";
        std::FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite(fixtures.back().bytes.data(), 1, fixtures.back().bytes.size(), f);
        std::fclose(f);
        inputs.push_back(p);
    }
    // Three jobs for five files, so some jobs have to take more than one. Each output takes its
    // input's name with the extension changed, f0.flac becoming f0.wav.
    std::string args = "convert -j 3 -d " + shell_quote(dst.path);
    for (const auto &p : inputs)
        args += " " + shell_quote(p);
    CommandResult ok = mediaconv(args);
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(wav_data(dst.path + "/f" + std::to_string(i) + ".wav"), expected_pcm(fixtures[i], 16));
    // A missing input must fail the run as a whole and be named on stderr.
    CommandResult bad = mediaconv(args + " /no/such.flac");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("/no/such.flac: not found"), std::string::npos);
}

TEST(Containers, WavChunksEqualFlacDecodeForEveryChannelCount)
{
    TempDir dir;
    for (unsigned channels = 1; channels <= 8; channels++) {
        for (unsigned bits : {8u, 16u}) {
            TempFile in(build_flac(channels, bits, 4001, TAGS).bytes); // odd: a pad byte for 8-bit
            std::string out = dir.path + "/o.wav", ref = dir.path + "/ref.wav";
            ASSERT_EQ(mediaconv("convert -q -f " + q(in.path) + " -o " + out).exit_code, 0);
            ASSERT_EQ(run_command("flac -d -s -f -o " + ref + " " + q(in.path)).exit_code, 0);
            std::vector<uint8_t> mine = read_file(out), theirs = read_file(ref);
            // Chunks are compared one by one because the converter also writes the tags, which
            // would make the whole files differ.
            EXPECT_EQ(riff_chunk(mine, "fmt "), riff_chunk(theirs, "fmt ")) << channels << "ch " << bits;
            EXPECT_EQ(riff_chunk(mine, "data"), riff_chunk(theirs, "data")) << channels << "ch " << bits;
            // The RIFF size at byte 4 counts everything after the first eight bytes, tags and pad
            // byte included.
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

// sox turns the AIFF back into raw samples, so the check rests on an independent reader. Three
// channels of 5001 samples also give an odd byte count at 8 bits.
TEST(Containers, AiffDecodesBackToTheSamples)
{
    TempDir dir;
    for (unsigned bits : {8u, 16u}) {
        Fixture fx = build_flac(3, bits, 5001);
        TempFile in(fx.bytes);
        std::string out = dir.path + "/o.aiff", raw = dir.path + "/o.raw";
        ASSERT_EQ(mediaconv("convert -q " + q(in.path) + " -o " + out).exit_code, 0);
        // AIFF keeps 8-bit samples signed and 16-bit ones big-endian, while the expected PCM
        // follows WAV: unsigned 8-bit and little-endian 16-bit. sox is told to convert to that
        // form.
        std::string as = bits == 8 ? "-e unsigned -b 8" : "-e signed -b 16 -L";
        CommandResult r = run_command("sox " + out + " -t raw " + as + " " + raw);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(raw), expected_pcm(fx, bits)) << bits;
        // The next round writes the same name without -f, so the file has to be gone by then.
        std::remove(out.c_str());
    }
}

// Returns the container's tags as ffprobe reads them, or an empty object when there are none, so
// callers can use empty() and contains() either way. It uses EXPECT because a fatal ASSERT only
// compiles in functions returning void.
nlohmann::json probe_tags(const std::string &path)
{
    CommandResult r = run_command("ffprobe -v error -show_entries format_tags -of json " + q(path));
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
    // The title comes back as UTF-8, the accented letter as the two bytes C3 A9.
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
    // ffprobe reports AIFF's author chunk as "author", so the artist is looked up under that name.
    EXPECT_EQ(aiff["author"], "Someone");
    EXPECT_EQ(aiff["comment"], "Live");
    EXPECT_FALSE(aiff.contains("album")); // AIFF has no chunk for it

    for (const char *ext : {"wav", "aiff"}) {
        std::string out = dir.path + "/n." + ext;
        ASSERT_EQ(mediaconv("convert -q --no-tags " + q(in.path) + " -o " + out).exit_code, 0);
        EXPECT_TRUE(probe_tags(out).empty()) << ext;
    }
}

struct MaskCase {
    const char *name;
    unsigned channels;
    const char *tag; // the WAVEFORMATEXTENSIBLE_CHANNEL_MASK value; null: none
};

// No expected masks are listed: flac's own decode of the same file decides, for valid, malformed,
// oversized and absent tags alike. The info command is then held to the same answer.
TEST(SpeakerMask, FmtChunkIsWhatFlacDecodeWrites)
{
    // The cases vary the number of mask bits against the channel count, such as 0x0004 with one
    // bit for two channels, and the spelling: upper-case 0X, no prefix, not hex. 0x100000000 is
    // one more than 32 bits can hold.
    const MaskCase cases[] = {
        {"stereo_tag_0x30", 2, "0x30"}, {"stereo_tag_stereo", 2, "0x3"},   {"stereo_tag_centre", 2, "0x0004"},
        {"stereo_none", 2, nullptr},    {"mono_tag_0x30", 1, "0x30"},      {"six_sox_0x3F", 6, "0x003F"},
        {"six_upper_0X3F", 6, "0X3F"},  {"six_no_prefix", 6, "3F"},        {"six_not_hex", 6, "0xZZ"},
        {"six_none", 6, nullptr},       {"eight_tag", 8, "0x63F"},         {"four_tag_0", 4, "0x0"},
        {"three_too_wide", 3, "0x100000000"},
    };
    TempDir dir;
    for (const MaskCase &c : cases) {
        // Fresh options for each case, so a tag from one cannot leak into the next that has none.
        FixtureOptions o;
        o.channels = c.channels;
        o.samples = 3000;
        if (c.tag)
            o.comment_blocks = {{std::string("WAVEFORMATEXTENSIBLE_CHANNEL_MASK=") + c.tag}};
        TempFile in(build_flac(o).bytes);
        const std::string ref = dir.path + "/ref.wav", out = dir.path + "/out.wav";
        ASSERT_EQ(run_command("flac -s -d -f -o " + q(ref) + " " + q(in.path)).exit_code, 0) << c.name;
        CommandResult r = mediaconv("convert -q -f --no-tags " + q(in.path) + " -o " + q(out));
        ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
        const std::vector<uint8_t> fmt = riff_chunk(read_file(ref), "fmt ");
        EXPECT_EQ(riff_chunk(read_file(out), "fmt "), fmt) << c.name;
        // info names the mask the WAV carries; for plain PCM the file's, else FLAC's default.
        nlohmann::json mask = nlohmann::json::parse(mediaconv("info --json " + q(in.path)).out)[0]["streams"][0]["channel_mask"];
        // A 40-byte fmt chunk is the extensible form, with the mask little-endian at bytes 20 to
        // 23: 3F 00 00 00 reads as 63. The top byte is widened to unsigned first so that the shift
        // by 24 cannot overflow an int. The shorter form has no mask field, so info must give the
        // file's own 4 for the centre tag, else 4 for mono and 3 for stereo.
        if (fmt.size() == 40)
            EXPECT_EQ(mask, fmt[20] | fmt[21] << 8 | fmt[22] << 16 | uint32_t{fmt[23]} << 24) << c.name;
        else
            EXPECT_EQ(mask, std::string(c.name) == "stereo_tag_centre" ? 4 : c.channels == 1 ? 4 : 3) << c.name;
    }
}

// The stated total is only a claim. All 40000 samples present must be written even when STREAMINFO
// says 1000 or 1, and bytes after the last frame must not fail the run or add audio.
TEST(Length, FramesPastTheStatedTotalAndTrailingJunk)
{
    Fixture fx = build_flac(2, 16, 40000);
    TempDir dir;
    struct Case {
        const char *name;
        uint64_t stated;
        size_t junk;
    };
    // 128 bytes is the size of an ID3v1 tag. The filler letter T can never form a frame sync,
    // which starts with 0xFF.
    for (const Case &c : {Case{"stated_fewer", 1000, 0}, Case{"stated_one", 1, 0}, Case{"id3v1_after", 40000, 128}}) {
        Fixture f = fx;
        set_streaminfo_total(f.bytes, c.stated);
        f.bytes.insert(f.bytes.end(), c.junk, 'T');
        TempFile in(f.bytes);
        std::string out = dir.path + "/" + c.name + ".wav";
        CommandResult r = mediaconv("convert -q " + q(in.path) + " -o " + out);
        ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
        EXPECT_EQ(wav_data(out), expected_pcm(fx, 16)) << c.name;
        std::vector<uint8_t> b = read_file(out);
        EXPECT_EQ(le32(b, 4), b.size() - 8) << c.name; // sizes of what was written, not of the claim
    }
}

// The checksum that closes a FLAC frame header: polynomial 0x07, starting from 0, highest bit
// first. A single byte 0x01 moves up to 0x80 in seven shifts, and the eighth yields 0x07.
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

// The checksum that closes a whole FLAC frame: the same method with 16 bits and polynomial 0x8005.
// Each byte enters at the top of the register, so a single 0x01 gives 0x8005.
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
    // Two blocks, so the second frame is also the last and runs to the end of the file. That is
    // why copying from frame_offsets[1] to the end takes exactly one frame.
    o.samples = 2 * block;
    o.compression = 0;
    o.signal = [](unsigned, uint64_t) { return 0; };
    Fixture fx = build_flac(o);
    std::vector<uint8_t> head(fx.bytes.begin(), fx.bytes.begin() + static_cast<long>(fx.audio_offset));
    set_streaminfo_total(head, frames * block);
    // Bytes 26 to 41 are the MD5 in STREAMINFO: 4 for the marker, 4 for the block header, then 18
    // of other fields. The encoder's value covers only the short stream, and zeros mean none is
    // given.
    std::fill(head.begin() + 26, head.begin() + 42, 0);
    const std::vector<uint8_t> frame(fx.bytes.begin() + static_cast<long>(fx.frame_offsets[1]), fx.bytes.end());
    const unsigned bs_code = frame[2] >> 4, sr_code = frame[2] & 0xF;
    // Some codes put the real value in extra bytes after the frame number: block size codes 6 and
    // 7 add one and two bytes, sample rate code 12 adds one, 13 and 14 add two. They belong to the
    // header and have to be carried along.
    const size_t extras = (bs_code == 6 ? 1 : bs_code == 7 ? 2 : 0) + (sr_code == 12 ? 1 : sr_code == 13 || sr_code == 14 ? 2 : 0);
    const size_t body_at = 4 + 1 + extras + 1; // frame number 1 takes one byte
    std::FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(head.data(), 1, head.size(), f);
    std::vector<uint8_t> out;
    for (uint64_t n = 0; n < frames; n++) {
        out.assign(frame.begin(), frame.begin() + 4);
        // Frame numbers are coded the way UTF-8 codes characters, so the header grows with the
        // number: one byte up to 127, two up to 2047. Frame 200 becomes C3 88.
        if (n < 0x80) {
            out.push_back(static_cast<uint8_t>(n));
        } else if (n < 0x800) {
            out.push_back(static_cast<uint8_t>(0xC0 | n >> 6));
            out.push_back(static_cast<uint8_t>(0x80 | (n & 0x3F)));
        } else {
            // Three bytes reach 0xFFFF, so this function can number at most 65536 frames. Frame
            // 16406, the last one asked for below, becomes E4 80 96.
            out.push_back(static_cast<uint8_t>(0xE0 | n >> 12));
            out.push_back(static_cast<uint8_t>(0x80 | ((n >> 6) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (n & 0x3F)));
        }
        // The template's number takes a single byte, so its extra bytes start at offset 5 however
        // long the new number is.
        out.insert(out.end(), frame.begin() + 5, frame.begin() + 5 + static_cast<long>(extras));
        // Has to come after the number and the extra bytes, because it covers every header byte
        // before it.
        out.push_back(crc8(out.data(), out.size()));
        // Leaves out the template's last two bytes, its old checksum. The new one is taken over
        // the complete frame, header checksum included.
        out.insert(out.end(), frame.begin() + static_cast<long>(body_at), frame.end() - 2);
        uint16_t crc = crc16(out.data(), out.size());
        out.push_back(static_cast<uint8_t>(crc >> 8));
        out.push_back(static_cast<uint8_t>(crc));
        std::fwrite(out.data(), 1, out.size(), f);
    }
    std::fclose(f);
    return frames * block;
}

// Converts a stream whose PCM does not fit in 32-bit sizes. The WAV is only piped to readers, so
// gigabytes never reach the disk.
TEST(BigOutputs, PastFourGiBWavIsRf64AndAiffIsRefused)
{
    // 8 channels of 16-bit silence at 48 kHz for 5600 s: 4.3 GB of PCM from a small FLAC file.
    TempDir dir;
    const std::string in = dir.path + "/big.flac";
    // 16407 frames of 16384 samples make 268812288 samples per channel.
    const uint64_t samples = write_silent_flac(in, 8, 48000, 16407);
    ASSERT_EQ(decode_through_framework(in, 3).packets.size(), 3u); // the frames are sound
    // Eight channels of two bytes make 16 bytes per sample, 4300996608 in all, about 6 MB over 4
    // GiB.
    const uint64_t pcm = samples * 16;
    ASSERT_GT(pcm, uint64_t{1} << 32);

    // Read back as it streams: the headers as sox and ffprobe see them, and every byte.
    CommandResult sox =
        run_command("(" + q(MC) + " convert -q " + q(in) + " -o - | sox -V3 -t wav - -n trim 0 0.01 2>&1)");
    EXPECT_NE(sox.out.find("= " + std::to_string(samples) + " samples"), std::string::npos) << sox.out << sox.err;
    CommandResult probe = run_command("(" + q(MC) + " convert -q " + q(in) +
                                      " -o - | ffprobe -v error -show_entries stream=duration_ts -of json -i -)");
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    // ffprobe has to find the true length in a header that arrives through a pipe, where it could
    // not be corrected afterwards.
    EXPECT_EQ(nlohmann::json::parse(probe.out)["streams"][0]["duration_ts"], samples);
    CommandResult count = run_command("(" + q(MC) + " convert -q " + q(in) + " -o - | wc -c)");
    ASSERT_EQ(count.exit_code, 0) << count.err;
    // Each chunk counts with its 8-byte header: 12 for the RF64 header, 8 + 28 for ds64, 8 + 40
    // for the extensible fmt, and 8 before the samples.
    EXPECT_EQ(std::stoull(count.out), pcm + 12 + 36 + 48 + 8); // RF64, ds64, extensible fmt, data

    CommandResult aiff = mediaconv("convert -q " + q(in) + " -o " + dir.path + "/big.aiff");
    EXPECT_EQ(aiff.exit_code, 1);
    EXPECT_NE(aiff.err.find("too long for AIFF (" + std::to_string(pcm) + " bytes of audio; the limit is 4 GiB): use WAV"),
              std::string::npos)
        << aiff.err;
    // Only big.flac may remain in the directory, so the refused AIFF leaves not even a partial
    // file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// Installs the build into an empty prefix and runs it under env -i. With no variables set, the
// program must find its plugin from the installed layout alone.
TEST(Install, LayoutWorksWithoutEnvironment)
{
    TempDir prefix;
    CommandResult i = run_command("cmake --install " + shell_quote(FLACDEC_BUILD_DIR) + " --prefix " + prefix.path);
    ASSERT_EQ(i.exit_code, 0) << i.err;
    CommandResult r = run_command("env -i " + prefix.path + "/bin/mediaconv formats");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("flac_decore"), std::string::npos) << r.out << r.err;
}

} // namespace
