// Cue sheets the tests split by, and the fuzzer starts from.
#pragma once

#include <string>
#include <utility>
#include <vector>

// A sheet by name; the names of its FILE lines are a.wav and b.wav.
const std::string &cue_sheet(const std::string &name);
// Every sheet, as (name, bytes).
const std::vector<std::pair<std::string, std::string>> &cue_sheets();
