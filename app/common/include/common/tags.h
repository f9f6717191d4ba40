// The tag fields a file carries and an output may hold, as UTF-8 text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Empty strings and zero numbers stand for "not tagged".
struct Tags {
    std::string title, artist, album, comment, genre;
    int year = 0;
    int track = 0;
};

// A FLAC MD5 signature.
using Md5 = std::array<uint8_t, 16>;

// A picture as a FLAC PICTURE block holds it: the image and what describes it.
struct PictureData {
    uint32_t type = 0; // 3: the front cover
    std::string mime, description;
    uint32_t width = 0, height = 0, depth = 0, colors = 0;
    std::vector<uint8_t> data;
};

// What an encoded output carries of its input besides the samples: the comments, each
// "NAME=value" as stored (UTF-8), in order, repeated fields kept; and the pictures.
struct Carried {
    std::vector<std::string> comments;
    std::vector<PictureData> pictures;
};
