// The tag fields a file carries and an output may hold, as UTF-8 text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// Empty strings and zero numbers stand for "not tagged".
struct Tags {
    std::string title, artist, album, comment, genre;
    int year = 0;
    int track = 0;
};

// A FLAC MD5 signature.
using Md5 = std::array<uint8_t, 16>;
