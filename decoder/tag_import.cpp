#include "decoder/tag_import.h"

#include <cstdlib>
#include <cstring>

#include <FLAC/metadata.h>

#include "decoder/flac_decoder.h"
#include "platform/codepage.h"

namespace {

inline bool continuation(unsigned char b)
{
    return b >= 0x80 && b <= 0xBF;
}

// Length of the character at bytes by the form table, 0 when invalid. Reads each following
// byte only after the one before it has passed.
int utf8_char_length(const unsigned char *bytes)
{
    unsigned char b0 = bytes[0];
    if (b0 <= 0x7F)
        return 1;
    if (b0 >= 0xC0 && b0 <= 0xDF)
        return continuation(bytes[1]) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF)
        return continuation(bytes[1]) && continuation(bytes[2]) ? 3 : 0;
    return 0;
}

inline bool high_surrogate(uint16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

int narrow_size(const uint16_t *wide, int units)
{
    return units == 0 ? 0 : WideCharToMultiByte(CP_ACP, 0, wide, units, nullptr, 0, nullptr, nullptr);
}

// The longest whole-character prefix of wide whose narrow form fits in limit - 1 bytes.
int fitting_prefix(const uint16_t *wide, int units, int limit)
{
    // Every character converts on its own, so the narrow size grows with the prefix.
    int lo = 0, hi = units;
    while (lo < hi) {
        int mid = lo + (hi - lo + 1) / 2;
        if (narrow_size(wide, mid) <= limit - 1)
            lo = mid;
        else
            hi = mid - 1;
    }
    if (lo > 0 && lo < units && high_surrogate(wide[lo - 1]))
        lo--;
    return lo;
}

// Writes wide as narrow text into destination: whole, or cut at a character boundary.
void store_narrow(const uint16_t *wide, char *destination, int limit)
{
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, destination, limit, nullptr, nullptr) > 0)
        return;
    int units = 0;
    while (wide[units])
        units++;
    int keep = fitting_prefix(wide, units, limit);
    int written = keep == 0 ? 0 : WideCharToMultiByte(CP_ACP, 0, wide, keep, destination, limit - 1, nullptr, nullptr);
    destination[written] = '\0';
}

} // namespace

int utf8_decode_char(const unsigned char *bytes, uint16_t *unit)
{
    int length = utf8_char_length(bytes);
    switch (length) {
    case 1:
        *unit = bytes[0];
        break;
    case 2:
        *unit = static_cast<uint16_t>((bytes[0] & 0x1F) * 64 + (bytes[1] & 0x3F));
        break;
    case 3:
        *unit = static_cast<uint16_t>((bytes[0] & 0x0F) * 4096 + (bytes[1] & 0x3F) * 64 + (bytes[2] & 0x3F));
        break;
    default:
        break;
    }
    return length;
}

uint16_t *utf8_to_utf16(const unsigned char *bytes, size_t n)
{
    size_t count = 0;
    for (size_t pos = 0; pos < n; count++) {
        int length = utf8_char_length(bytes + pos);
        if (length == 0)
            return nullptr;
        pos += static_cast<size_t>(length);
    }
    auto *units = static_cast<uint16_t *>(std::malloc(count * sizeof(uint16_t)));
    if (!units)
        return nullptr;
    const unsigned char *p = bytes;
    for (size_t i = 0; i < count; i++)
        p += utf8_decode_char(p, &units[i]);
    return units;
}

bool FlacDecoder::import_tag(const FLAC__StreamMetadata *block, const char *key, char *destination, int limit)
{
    if (limit <= 0)
        return false;
    int index = FLAC__metadata_object_vorbiscomment_find_entry_from(block, 0, key);
    if (index < 0)
        return false;
    const FLAC__StreamMetadata_VorbisComment_Entry &comment = block->data.vorbis_comment.comments[index];
    const auto *entry = reinterpret_cast<const unsigned char *>(comment.entry);
    const unsigned char *value = entry + std::strlen(key) + 1;
    // Up to the first zero: libFLAC's terminator, or one inside the value.
    size_t n = std::strlen(reinterpret_cast<const char *>(value)) + 1;
    uint16_t *wide = utf8_to_utf16(value, n);
    if (!wide)
        return false;
    store_narrow(wide, destination, limit);
    std::free(wide);
    return true;
}

void FlacDecoder::import_tags(const FLAC__StreamMetadata *block)
{
    if (!format_context)
        return;
    AVFormatContext *s = format_context;
    constexpr int genre_limit = sizeof s->genre < TAG_TEXT_SIZE ? sizeof s->genre : TAG_TEXT_SIZE;
    import_tag(block, "TITLE", s->title, TAG_TEXT_SIZE);
    import_tag(block, "ARTIST", s->author, TAG_TEXT_SIZE);
    import_tag(block, "ALBUM", s->album, TAG_TEXT_SIZE);
    import_tag(block, "COMMENT", s->comment, TAG_TEXT_SIZE);
    char number[TAG_TEXT_SIZE];
    if (import_tag(block, "DATE", number, TAG_TEXT_SIZE))
        s->year = std::atoi(number);
    if (import_tag(block, "TRACKNUMBER", number, TAG_TEXT_SIZE))
        s->track = std::atoi(number);
    import_tag(block, "GENRE", s->genre, genre_limit);
}
