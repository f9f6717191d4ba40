// Writes the seed corpus: valid and damaged fixtures of the kinds the tests use.
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/flac_fixture.h"

namespace {

void save(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    struct Kind {
        const char *name;
        unsigned channels, bits, block;
        uint64_t samples;
        bool total;
    };
    for (Kind k : {Kind{"mono8", 1, 8, 1152, 3000, true}, Kind{"stereo16", 2, 16, 576, 3000, true},
                   Kind{"six16", 6, 16, 256, 1500, true}, Kind{"eight16", 8, 16, 192, 1000, true},
                   Kind{"s24", 2, 24, 576, 2000, true}, Kind{"nototal", 2, 16, 576, 3000, false}}) {
        FixtureOptions o;
        o.channels = k.channels;
        o.bits = k.bits;
        o.block_size = k.block;
        o.samples = k.samples;
        o.total_known = k.total;
        o.comment_blocks = {{"TITLE=Seed", "ARTIST=\xC3\xA9", "DATE=2005", "TRACKNUMBER=3/12", "GENRE=g"}};
        Fixture f = build_flac(o);
        save(dir, std::string(k.name) + ".flac", f.bytes);
        std::vector<uint8_t> crc = f.bytes;
        crc[f.frame_offsets[1] - 1] ^= 1;
        save(dir, std::string(k.name) + "-crc.flac", crc);
        std::vector<uint8_t> cut(f.bytes.begin(), f.bytes.begin() + static_cast<long>(f.frame_offsets.back() + 5));
        save(dir, std::string(k.name) + "-cut.flac", cut);
    }
    return 0;
}
