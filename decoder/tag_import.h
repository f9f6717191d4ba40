// UTF-8 to UTF-16 for Vorbis-comment values on their way to the host's narrow tag fields.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes one character: the 1- to 3-byte forms (overlong forms accepted) into one unit, the
// 4-byte forms of U+10000 to U+10FFFF into a surrogate pair. Returns the bytes used, or 0 for an
// invalid form, storing nothing then. A zero byte fails a continuation test.
int utf8_decode_char(const unsigned char *bytes, uint16_t units[2]);

// Converts exactly n bytes (n counts the terminating zero) into a zero-terminated array from
// the C heap, freed with free(). Null on an invalid sequence or a failed allocation.
uint16_t *utf8_to_utf16(const unsigned char *bytes, size_t n);
