// libFuzzer entry: arbitrary bytes as a cue sheet, parsed and planned.
#include "fuzz/cue_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cue_one_input(data, size);
    return 0;
}
