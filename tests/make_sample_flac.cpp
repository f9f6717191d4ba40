// Writes a short tagged FLAC file: a few seconds of a two-tone chord, for the demo.
#include <cmath>
#include <cstdio>
#include <fstream>

#include "tests/flac_fixture.h"

// Builds four seconds of a 440 Hz tone plus a second tone that differs between channels, and
// writes the FLAC bytes to the path given.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample_flac OUT.flac\n");
        return 2;
    }
    FixtureOptions o;
    o.samples = 44100 * 4;
    o.signal = [](unsigned c, uint64_t i) {
        double t = static_cast<double>(i) / 44100.0;
        // Ramps over the first and last quarter second: t = 0.1 gives 0.4.
        double fade = std::min(1.0, std::min(t, 4.0 - t) * 4);
        // Two sines of 9000 reach at most 18000, within 16 bits.
        return static_cast<int32_t>(9000 * fade * (std::sin(2 * M_PI * 440 * t) + std::sin(2 * M_PI * (c ? 554.37 : 659.25) * t)));
    };
    o.comment_blocks = {{"TITLE=Sample tone", "ARTIST=mediaconv demo", "ALBUM=Fixtures", "DATE=2026-12-22",
                         "TRACKNUMBER=1/1", "GENRE=Test", "COMMENT=A4 with a third and a fifth"}};
    Fixture f = build_flac(o);
    std::ofstream out(argv[1], std::ios::binary);
    out.write(reinterpret_cast<const char *>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
    return out ? 0 : 1;
}
