#include <cstdlib>
#include <cstring>

#include <FLAC/metadata.h>

#include "platform/codepage.h"
#include "tag_import.h"

namespace {

constexpr size_t UTF16_UNITS_MAX = 2; // a character above U+FFFF takes a surrogate pair

inline bool continuation(unsigned char b)
{
    return b >= 0x80 && b <= 0xBF;
}

uint32_t four_byte_code_point(const unsigned char *b)
{
    return (uint32_t{b[0]} & 0x07) << 18 | (uint32_t{b[1]} & 0x3F) << 12 | (uint32_t{b[2]} & 0x3F) << 6 |
           (uint32_t{b[3]} & 0x3F);
}

// Length of the character at bytes by the form table, 0 when invalid. Reads each following
// byte only after the one before it has passed. Deliberately stricter than the original, which
// took overlong forms and encoded surrogates: RFC 3629 makes them invalid, and an overlong '/'
// is the classic way past a check of names.
int utf8_char_length(const unsigned char *bytes)
{
    unsigned char b0 = bytes[0];
    if (b0 <= 0x7F)
        return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) // 0xC0 and 0xC1 only start overlong forms
        return continuation(bytes[1]) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned char b1 = bytes[1];
        if (!continuation(b1) || (b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F))
            return 0; // overlong, or U+D800 to U+DFFF
        return continuation(bytes[2]) ? 3 : 0;
    }
    // Deliberately beyond the original, which refused every 4-byte form: U+10000 to U+10FFFF
    // are valid UTF-8 and UTF-16 holds them as surrogate pairs; it has no room for more.
    if (b0 >= 0xF0 && b0 <= 0xF4 && continuation(bytes[1]) && continuation(bytes[2]) && continuation(bytes[3])) {
        uint32_t cp = four_byte_code_point(bytes);
        return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
    }
    return 0;
}

// A tag's number as atoi reads it (blanks, a sign, the leading digits), or 0 when it does not
// fit an int: atoi's overflow is undefined, and a year of 1215752191 is no year.
int tag_number(const char *text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        text++;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        text++;
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        value = value * 10 + (*text - '0');
        if (value > int64_t{INT32_MAX} + 1)
            return 0;
    }
    value = negative ? -value : value;
    return value >= INT32_MIN && value <= INT32_MAX ? static_cast<int>(value) : 0;
}

// Bytes of the first max_chars characters of the n bytes at value, all of which must be valid
// (the whole value is checked, as the form table asks); SIZE_MAX when one is not.
size_t valid_prefix_bytes(const unsigned char *value, size_t n, size_t max_chars)
{
    size_t prefix = 0;
    size_t chars = 0;
    for (size_t pos = 0; pos < n; chars++) {
        if (chars == max_chars)
            prefix = pos;
        int length = utf8_char_length(value + pos);
        if (length == 0)
            return SIZE_MAX;
        pos += static_cast<size_t>(length);
    }
    return chars > max_chars ? prefix : n;
}

} // namespace

int utf8_decode_char(const unsigned char *bytes, uint16_t units[2])
{
    int length = utf8_char_length(bytes);
    switch (length) {
    case 1:
        units[0] = bytes[0];
        break;
    case 2:
        units[0] = static_cast<uint16_t>((bytes[0] & 0x1F) * 64 + (bytes[1] & 0x3F));
        break;
    case 3:
        units[0] = static_cast<uint16_t>((bytes[0] & 0x0F) * 4096 + (bytes[1] & 0x3F) * 64 + (bytes[2] & 0x3F));
        break;
    case 4: {
        uint32_t v = four_byte_code_point(bytes) - 0x10000;
        units[0] = static_cast<uint16_t>(0xD800 + (v >> 10));
        units[1] = static_cast<uint16_t>(0xDC00 + (v & 0x3FF));
        break;
    }
    default:
        break;
    }
    return length;
}

uint16_t *utf8_to_utf16(const unsigned char *bytes, size_t n)
{
    size_t count = 0;
    for (size_t pos = 0; pos < n;) {
        int length = utf8_char_length(bytes + pos);
        if (length == 0)
            return nullptr;
        pos += static_cast<size_t>(length);
        count += length == 4 ? UTF16_UNITS_MAX : 1;
    }
    auto *units = static_cast<uint16_t *>(std::malloc(count * sizeof(uint16_t)));
    if (!units)
        return nullptr;
    const unsigned char *p = bytes;
    for (size_t i = 0; i < count;) {
        int length = utf8_decode_char(p, &units[i]);
        p += length;
        i += length == 4 ? UTF16_UNITS_MAX : 1;
    }
    return units;
}

bool import_tag(const FLAC__StreamMetadata *block, const char *key, char *destination, int limit)
{
    // head below holds the bytes of at most TAG_TEXT_SIZE characters.
    if (limit <= 0 || limit > TAG_TEXT_SIZE)
        return false;
    int index = FLAC__metadata_object_vorbiscomment_find_entry_from(block, 0, key);
    if (index < 0)
        return false;
    const FLAC__StreamMetadata_VorbisComment_Entry &comment = block->data.vorbis_comment.comments[index];
    const auto *entry = reinterpret_cast<const unsigned char *>(comment.entry);
    const unsigned char *value = entry + std::strlen(key) + 1;
    // Up to the first zero: libFLAC's terminator, or one inside the value.
    size_t n = std::strlen(reinterpret_cast<const char *>(value)) + 1;
    // Every character gives at least one narrow byte, so no more than limit characters can
    // reach the field: only they are converted, however long the value.
    size_t prefix = valid_prefix_bytes(value, n, static_cast<size_t>(limit));
    if (prefix == SIZE_MAX)
        return false;
    unsigned char head[TAG_TEXT_SIZE * 4 + 1];
    const unsigned char *text = value;
    if (prefix < n) {
        std::memcpy(head, value, prefix);
        head[prefix] = 0;
        text = head;
        n = prefix + 1;
    }
    uint16_t *wide = utf8_to_utf16(text, n);
    if (!wide)
        return false;
    bool stored = platform_wide_to_narrow_cut(wide, destination, limit) >= 0;
    std::free(wide);
    return stored;
}

void import_tags(const FLAC__StreamMetadata *block, AVFormatContext *s)
{
    if (!s)
        return;
    constexpr int genre_limit = sizeof s->genre < TAG_TEXT_SIZE ? sizeof s->genre : TAG_TEXT_SIZE;
    import_tag(block, "TITLE", s->title, TAG_TEXT_SIZE);
    import_tag(block, "ARTIST", s->author, TAG_TEXT_SIZE);
    import_tag(block, "ALBUM", s->album, TAG_TEXT_SIZE);
    import_tag(block, "COMMENT", s->comment, TAG_TEXT_SIZE);
    char number[TAG_TEXT_SIZE];
    if (import_tag(block, "DATE", number, TAG_TEXT_SIZE))
        s->year = tag_number(number);
    if (import_tag(block, "TRACKNUMBER", number, TAG_TEXT_SIZE))
        s->track = tag_number(number);
    import_tag(block, "GENRE", s->genre, genre_limit);
}
