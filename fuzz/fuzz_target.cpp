// libFuzzer entry: arbitrary bytes as a file through probe, open, packets, seek and close.
#include "fuzz/fuzz_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_one_input(data, size);
    return 0;
}
