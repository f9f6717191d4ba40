// Runs the seed corpus and every input the fuzzer once crashed on (the folders given) through
// the fuzz path. A crash or a sanitizer report ends the process, which fails the test; so does
// replaying nothing, or a folder that cannot be read.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/fuzz_path.h"
#include "fuzz/seeds.h"

int main(int argc, char **argv)
{
    int files = 0;
    for (const auto &[name, bytes] : seed_inputs()) {
        fuzz_one_input(bytes.data(), bytes.size());
        files++;
    }
    for (int i = 1; i < argc; i++) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(argv[i], ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file() || it->path().filename().string().starts_with("."))
                continue;
            std::ifstream in(it->path(), std::ios::binary);
            std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            fuzz_one_input(bytes.data(), bytes.size());
            files++;
        }
        if (ec) {
            std::fprintf(stderr, "replay: %s: %s\n", argv[i], ec.message().c_str());
            return 1;
        }
    }
    std::fprintf(stderr, "replayed %d inputs\n", files);
    return files > 0 ? 0 : 1;
}
