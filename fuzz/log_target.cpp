// libFuzzer entry: arbitrary bytes as a ripper's log, read and compared with a disc's checksums.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rip_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RipLog log;
    std::string why;
    if (!parse_rip_log(std::string(reinterpret_cast<const char *>(data), size), log, why))
        return 0;
    std::map<int, TrackChecksums> tracks;
    for (int t = 1; t <= 3; t++)
        tracks[t] = TrackChecksums{0x1BB6B01Au * static_cast<uint32_t>(t), std::nullopt, 7u, std::nullopt, 100};
    std::vector<std::string> lines;
    compare_with_log(log, tracks, {4}, 0x12345678u, "the sheet", lines);
    return 0;
}
