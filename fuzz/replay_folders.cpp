/*
 * Passes the regular files directly inside each folder argument to a callback, without entering
 * subfolders, and adds them to the count the caller brings in.
 */
#include "fuzz/replay_folders.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int replay_folders(int argc, char **argv, int replayed, const std::function<void(const uint8_t *, size_t)> &one)
{
    for (int i = 1; i < argc; i++) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(argv[i], ec), end; !ec && it != end; it.increment(ec)) {
            // Names starting with a dot, such as .gitkeep, are not inputs and do not count.
            if (!it->is_regular_file() || it->path().filename().string().starts_with("."))
                continue;
            std::ifstream in(it->path(), std::ios::binary);
            std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            one(bytes.data(), bytes.size());
            replayed++;
        }
        // An error in opening or advancing ends the loop just as the folder's end does; only ec
        // tells them apart.
        if (ec) {
            std::fprintf(stderr, "replay: %s: %s\n", argv[i], ec.message().c_str());
            return 1;
        }
    }
    std::fprintf(stderr, "replayed %d inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
