// Runs the tests' sheets and every sheet the fuzzer once crashed on (the folders given) through
// the parser and planner; replaying nothing, or a folder that cannot be read, fails.
#include "fuzz/cue_path.h"
#include "fuzz/replay_folders.h"
#include "tests/cue_sheets.h"

int main(int argc, char **argv)
{
    int sheets = 0;
    for (const auto &[name, text] : cue_sheets()) {
        cue_one_input(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        sheets++;
    }
    return replay_folders(argc, argv, sheets, cue_one_input);
}
