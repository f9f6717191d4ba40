// Writes the seed corpus into a folder, for the fuzzer.
#include <cstdio>
#include <fstream>

#include "fuzz/seeds.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    for (const auto &[name, bytes] : seed_inputs()) {
        // Binary mode keeps the seed bytes untranslated.
        std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // A failed open leaves the stream in a failed state and the write does nothing, so this
        // test also reports a missing folder.
        if (!out) {
            std::fprintf(stderr, "make_seeds: cannot write %s\n", name.c_str());
            return 1;
        }
    }
    return 0;
}
