// Vorbis-comment values into the host's narrow tag fields: UTF-8 to UTF-16, then to the active
// code page, as the platform the plugin was written for converts them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <FLAC/format.h>

#include "host/avformat.h"

// Narrow tag text: at most this many bytes, terminating zero included. Fields are larger (512
// bytes), but the original plugin cut every value to 256.
constexpr int TAG_TEXT_SIZE = 256;

// Decodes one character: the shortest 1- to 3-byte forms of U+0000 to U+FFFF but the surrogates
// into one unit, the 4-byte forms of U+10000 to U+10FFFF into a surrogate pair. Returns the bytes used, or 0 for an
// invalid form, storing nothing then. A zero byte fails a continuation test.
int utf8_decode_char(const unsigned char *bytes, uint16_t units[2]);

// Converts exactly n bytes (n counts the terminating zero) into a zero-terminated array from
// the C heap, freed with free(). Null on an invalid sequence or a failed allocation.
uint16_t *utf8_to_utf16(const unsigned char *bytes, size_t n);

// Converts the value of key in block into destination, at most limit bytes with the zero; true
// when it was found and stored. limit runs from 1 to TAG_TEXT_SIZE: anything else stores nothing.
bool import_tag(const FLAC__StreamMetadata *block, const char *key, char *destination, int limit);

// The seven tag fields of s from a VORBIS_COMMENT block.
void import_tags(const FLAC__StreamMetadata *block, AVFormatContext *s);
