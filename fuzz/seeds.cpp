/*
 * Builds the fuzzing seeds in memory, six kinds of FLAC stream with five seeds each. The first of
 * the five is the intact fixture; the others start from fresh copies of the same bytes, so each
 * carries a single kind of damage.
 */
#include "fuzz/seeds.h"

#include "tests/flac_fixture.h"

std::vector<std::pair<std::string, std::vector<uint8_t>>> seed_inputs()
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    struct Kind {
        const char *name;
        unsigned channels, bits, block;
        uint64_t samples;
        bool total;
    };
    for (Kind k : {Kind{"mono8", 1, 8, 1152, 3000, true}, Kind{"stereo16", 2, 16, 576, 3000, true},
                   Kind{"six16", 6, 16, 256, 1500, true}, Kind{"eight16", 8, 16, 192, 1000, true},
                   Kind{"s24", 2, 24, 576, 2000, true}, Kind{"nototal", 2, 16, 576, 3000, false}}) {
        FixtureOptions o = layout_options({k.name, k.channels, k.bits, 44100, k.block, k.samples});
        o.total_known = k.total;
        o.comment_blocks = {{"TITLE=Seed", "ARTIST=\xC3\xA9", "DATE=2005", "TRACKNUMBER=3/12", "GENRE=g"}};
        Fixture f = build_flac(o);
        seeds.emplace_back(std::string(k.name) + ".flac", f.bytes);
        std::vector<uint8_t> crc = f.bytes;
        // Flips one bit in the byte just before frame 1. Frame 1 must exist: mono8, with the
        // fewest frames, has 3000 samples in blocks of 1152, so three.
        crc[f.frame_offsets[1] - 1] ^= 1;
        seeds.emplace_back(std::string(k.name) + "-crc.flac", crc);
        // Ends the stream five bytes into its last frame.
        std::vector<uint8_t> cut(f.bytes.begin(), f.bytes.begin() + static_cast<long>(f.frame_offsets.back() + 5));
        seeds.emplace_back(std::string(k.name) + "-cut.flac", cut);
        std::vector<uint8_t> header = f.bytes;
        header[f.frame_offsets[1] + 2] ^= 0x5A; // block size and rate codes of frame 1
        seeds.emplace_back(std::string(k.name) + "-header.flac", header);
        // Leaves out the seven bytes before the audio offset, then goes straight on with frame 0.
        std::vector<uint8_t> meta(f.bytes.begin(), f.bytes.begin() + static_cast<long>(f.audio_offset - 7));
        meta.insert(meta.end(), f.bytes.begin() + static_cast<long>(f.frame_offsets[0]), f.bytes.end());
        seeds.emplace_back(std::string(k.name) + "-metadata.flac", meta);
    }
    return seeds;
}
