// Runs the tests' sheets and every sheet the fuzzer once crashed on (the folders given) through
// the parser and planner; replaying nothing, or a folder that cannot be read, fails.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/cue_path.h"
#include "tests/cue_sheets.h"

int main(int argc, char **argv)
{
    int files = 0;
    for (const auto &[name, text] : cue_sheets()) {
        cue_one_input(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        files++;
    }
    for (int i = 1; i < argc; i++) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(argv[i], ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file() || it->path().filename().string().starts_with("."))
                continue;
            std::ifstream in(it->path(), std::ios::binary);
            std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            cue_one_input(bytes.data(), bytes.size());
            files++;
        }
        if (ec) {
            std::fprintf(stderr, "cue_replay: %s: %s\n", argv[i], ec.message().c_str());
            return 1;
        }
    }
    std::fprintf(stderr, "replayed %d sheets\n", files);
    return files > 0 ? 0 : 1;
}
