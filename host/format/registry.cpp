/*
 * Keeps the process's list of input formats and chooses among them by probing. Formats are held by
 * pointer, so registered records must outlive their use here. The ID3v2 helper lets a prober look
 * past a leading tag.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "host/common/register_once.h"

#include "host/avformat.h"

namespace {

// Written only while plugins register, before any file is opened.
std::vector<AVInputFormat *> &formats()
{
    static std::vector<AVInputFormat *> list;
    return list;
}

} // namespace

int host_register_input_format(AVInputFormat *format)
{
    if (!format)
        return HOST_ERROR_INVALID;
    auto &list = formats();
    register_once(list, format);
    return 0;
}

int host_input_format_count(void)
{
    return static_cast<int>(formats().size());
}

AVInputFormat *host_input_format_at(int index)
{
    auto &list = formats();
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        return nullptr;
    return list[static_cast<size_t>(index)];
}

AVInputFormat *host_find_input_format(const char *name)
{
    if (!name)
        return nullptr;
    for (AVInputFormat *f : formats())
        if (f->name && std::strcmp(f->name, name) == 0)
            return f;
    return nullptr;
}

AVInputFormat *host_probe_input_format(AVProbeData *pd)
{
    AVInputFormat *best = nullptr;
    int best_score = 0;
    for (AVInputFormat *f : formats()) {
        if (!f->read_probe)
            continue;
        int score = f->read_probe(pd);
        // Only a higher score replaces the best, so a tie goes to the format registered first, and
        // scores of zero or less never win.
        if (score > best_score) {
            best_score = score;
            best = f;
        }
    }
    return best;
}

int host_id3v2_size(const unsigned char *buf, int buf_size)
{
    // "ID3", version < 0xFF, revision < 0xFF, flags, four 7-bit size bytes
    if (buf_size < 10 || std::memcmp(buf, "ID3", 3) != 0 || buf[3] == 0xFF || buf[4] == 0xFF)
        return 0;
    if ((buf[6] | buf[7] | buf[8] | buf[9]) & 0x80)
        return 0;
    // Seven bits per byte: 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the result is 267, or 277 with a
    // footer.
    int size = (buf[6] << 21) | (buf[7] << 14) | (buf[8] << 7) | buf[9];
    bool footer = buf[5] & 0x10;
    return 10 + size + (footer ? 10 : 0);
}
