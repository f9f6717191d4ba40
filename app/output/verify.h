// The MD5 of decoded audio, to check against the signature the file's STREAMINFO states.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "output/output.h"

constexpr const char *MD5_MISMATCH = "MD5 mismatch: the decoded audio differs from the file's signature";
