// Writes the tests' cue sheets into a folder, as the cue fuzzer's seed corpus.
#include <cstdio>
#include <fstream>

#include "tests/cue_sheets.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_cue_seeds DIR\n");
        return 2;
    }
    for (const auto &[name, text] : cue_sheets())
        std::ofstream(std::string(argv[1]) + "/" + name + ".cue", std::ios::binary) << text;
    return 0;
}
