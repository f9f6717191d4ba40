// The replays' common part: every regular file of the folders given, through one input function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Runs each file of the folders argv[1..argc-1] through one, after the seeds already run
// (counted in replayed); 0 when all could be read and anything was replayed, else 1.
int replay_folders(int argc, char **argv, int replayed, const std::function<void(const uint8_t *, size_t)> &one);
