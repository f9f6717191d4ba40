// The seed corpus: valid and damaged fixtures of the kinds the tests use.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

std::vector<std::pair<std::string, std::vector<uint8_t>>> seed_inputs();
