// One input through the cue sheet parser and the track planner, as the fuzzer and the replay run it.
#pragma once

#include <cstddef>
#include <cstdint>

void cue_one_input(const uint8_t *data, size_t size);
