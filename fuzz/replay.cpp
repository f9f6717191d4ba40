// Runs the seed corpus and every input the fuzzer once crashed on (the folders given) through
// the fuzz path. A crash or a sanitizer report ends the process, which fails the test; so does
// replaying nothing, or a folder that cannot be read.
#include "fuzz/fuzz_path.h"
#include "fuzz/replay_folders.h"
#include "fuzz/seeds.h"

int main(int argc, char **argv)
{
    int seeds = 0;
    for (const auto &[name, bytes] : seed_inputs()) {
        fuzz_one_input(bytes.data(), bytes.size());
        seeds++;
    }
    return replay_folders(argc, argv, seeds, fuzz_one_input);
}
