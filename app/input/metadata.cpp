// The host's own look at a FLAC file's metadata, through libFLAC's metadata API: what the
// framework's records do not carry (the exact total, the MD5 signature, every comment, the
// cue sheet, pictures).
#include <FLAC/metadata.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "input/input.h"

namespace {

constexpr const char CHANNEL_MASK_TAG[] = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK";
constexpr unsigned LARGEST_COMMENTS = 1 << 20;

struct IteratorDeleter {
    void operator()(FLAC__Metadata_SimpleIterator *it) const { FLAC__metadata_simple_iterator_delete(it); }
};
struct BlockDeleter {
    void operator()(FLAC__StreamMetadata *b) const { FLAC__metadata_object_delete(b); }
};
using Block = std::unique_ptr<FLAC__StreamMetadata, BlockDeleter>;

bool starts_with_nocase(const std::string &s, const char *prefix)
{
    const size_t n = std::strlen(prefix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The mask as flac -d reads it: "=0x" in any case, then what sscanf's %x takes (blanks, an
// optional second 0x, hex digits, the rest ignored). A value past 32 bits or with a sign is
// no mask.
std::optional<uint32_t> parse_channel_mask(const std::string &entry)
{
    const size_t name = sizeof CHANNEL_MASK_TAG - 1;
    if (!starts_with_nocase(entry, CHANNEL_MASK_TAG) || entry.size() < name + 4 || entry[name] != '=' ||
        !starts_with_nocase(entry.substr(name + 1), "0x"))
        return std::nullopt;
    size_t at = name + 3;
    while (at < entry.size() && std::isspace(static_cast<unsigned char>(entry[at])))
        at++;
    if (entry.compare(at, 2, "0x") == 0 || entry.compare(at, 2, "0X") == 0)
        if (at + 2 < entry.size() && std::isxdigit(static_cast<unsigned char>(entry[at + 2])))
            at += 2;
    uint64_t value = 0;
    size_t digits = 0;
    for (; at < entry.size() && std::isxdigit(static_cast<unsigned char>(entry[at])); at++, digits++) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(entry[at])));
        value = value * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    if (digits == 0)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

void read_streaminfo(const FLAC__StreamMetadata_StreamInfo &info, Metadata &out)
{
    out.total_samples = info.total_samples > 0 ? static_cast<int64_t>(info.total_samples) : -1;
    out.min_block = static_cast<int>(info.min_blocksize);
    out.max_block = static_cast<int>(info.max_blocksize);
    Md5 md5;
    std::memcpy(md5.data(), info.md5sum, md5.size());
    if (std::any_of(md5.begin(), md5.end(), [](uint8_t b) { return b != 0; }))
        out.md5 = md5;
}

void read_comments(const FLAC__StreamMetadata_VorbisComment &vc, Metadata &out)
{
    bool mask_seen = false; // flac reads the first such comment only
    for (uint32_t i = 0; i < vc.num_comments; i++) {
        const FLAC__StreamMetadata_VorbisComment_Entry &e = vc.comments[i];
        std::string entry(reinterpret_cast<const char *>(e.entry), e.length);
        const size_t name = sizeof CHANNEL_MASK_TAG - 1;
        if (!mask_seen && starts_with_nocase(entry, CHANNEL_MASK_TAG) && entry.size() > name && entry[name] == '=') {
            mask_seen = true;
            out.channel_mask = parse_channel_mask(entry);
        }
        out.comments.push_back(std::move(entry));
    }
}

void read_cuesheet(const FLAC__StreamMetadata_CueSheet &cs, Metadata &out)
{
    CueSheetBlock sheet;
    sheet.catalog = std::string(cs.media_catalog_number, strnlen(cs.media_catalog_number, sizeof cs.media_catalog_number));
    sheet.lead_in = static_cast<int64_t>(cs.lead_in);
    sheet.cd = cs.is_cd;
    for (uint32_t t = 0; t < cs.num_tracks; t++) {
        const FLAC__StreamMetadata_CueSheet_Track &track = cs.tracks[t];
        CueTrack ct;
        ct.number = track.number;
        ct.offset = static_cast<int64_t>(track.offset);
        ct.isrc = std::string(track.isrc, strnlen(track.isrc, sizeof track.isrc));
        ct.audio = track.type == 0;
        ct.pre_emphasis = track.pre_emphasis != 0;
        for (uint32_t i = 0; i < track.num_indices; i++)
            ct.indices.push_back({track.indices[i].number, static_cast<int64_t>(track.indices[i].offset)});
        sheet.tracks.push_back(std::move(ct));
    }
    out.cuesheet = std::move(sheet);
}

void read_picture(const FLAC__StreamMetadata_Picture &p, Metadata &out)
{
    Picture pic;
    pic.type = static_cast<int>(p.type);
    pic.mime = p.mime_type ? p.mime_type : "";
    pic.description = p.description ? reinterpret_cast<const char *>(p.description) : "";
    pic.width = static_cast<int>(p.width);
    pic.height = static_cast<int>(p.height);
    pic.depth = static_cast<int>(p.depth);
    pic.colors = static_cast<int>(p.colors);
    pic.bytes = p.data_length;
    out.pictures.push_back(std::move(pic));
}

// libFLAC leaves its status at OK when an allocation fails in places: what the plugin already
// read, this reader failing to read says that the process ran short, not that the file is bad.
MetadataRead why_not_read(FLAC__Metadata_SimpleIterator *it, int error, Failure &why)
{
    const FLAC__Metadata_SimpleIteratorStatus status = FLAC__metadata_simple_iterator_status(it);
    if (status == FLAC__METADATA_SIMPLE_ITERATOR_STATUS_MEMORY_ALLOCATION_ERROR ||
        status == FLAC__METADATA_SIMPLE_ITERATOR_STATUS_OK || error == ENOMEM) {
        why = {ErrorClass::open, "out of memory", Shortage::memory, std::nullopt};
        return MetadataRead::failed;
    }
    if (status == FLAC__METADATA_SIMPLE_ITERATOR_STATUS_ERROR_OPENING_FILE) {
        why = {ErrorClass::open, std::string("cannot read the metadata: ") + std::strerror(error ? error : EIO),
               shortage_of(error), std::nullopt};
        return MetadataRead::failed;
    }
    // Blocks the plugin read and this reader does not: no signature to check, and no more.
    why = {ErrorClass::format, std::string("metadata unreadable: ") + FLAC__Metadata_SimpleIteratorStatusString[status],
           Shortage::none, std::nullopt};
    return MetadataRead::unreadable;
}

} // namespace

std::string flac_library_version()
{
    return FLAC__VERSION_STRING;
}

MetadataRead read_metadata(const std::string &path, Metadata &out, Failure &why)
{
    out = Metadata{};
    std::unique_ptr<FLAC__Metadata_SimpleIterator, IteratorDeleter> it(FLAC__metadata_simple_iterator_new());
    if (!it) {
        why = {ErrorClass::open, "out of memory", Shortage::memory, std::nullopt};
        return MetadataRead::failed;
    }
    errno = 0;
    if (!FLAC__metadata_simple_iterator_init(it.get(), path.c_str(), true, false))
        return why_not_read(it.get(), errno, why);
    bool unreadable = false;
    do {
        const FLAC__MetadataType type = FLAC__metadata_simple_iterator_get_block_type(it.get());
        if (type != FLAC__METADATA_TYPE_STREAMINFO && type != FLAC__METADATA_TYPE_VORBIS_COMMENT &&
            type != FLAC__METADATA_TYPE_CUESHEET && type != FLAC__METADATA_TYPE_PICTURE)
            continue; // padding, seek table, application data: not read
        // A comment block of megabytes (a picture pasted into a tag) would cost more to read
        // than the file to decode; the plugin reads its own tags from it.
        if (type == FLAC__METADATA_TYPE_VORBIS_COMMENT && FLAC__metadata_simple_iterator_get_block_length(it.get()) > LARGEST_COMMENTS)
            continue;
        errno = 0;
        Block block(FLAC__metadata_simple_iterator_get_block(it.get()));
        // A picture or cue sheet the plugin never parsed may be malformed: the rest still counts.
        if (!block && type != FLAC__METADATA_TYPE_STREAMINFO && type != FLAC__METADATA_TYPE_VORBIS_COMMENT) {
            why = {ErrorClass::format, "a metadata block is unreadable", Shortage::none, std::nullopt};
            unreadable = true;
            continue;
        }
        if (!block)
            return why_not_read(it.get(), errno, why);
        switch (block->type) {
        case FLAC__METADATA_TYPE_STREAMINFO: read_streaminfo(block->data.stream_info, out); break;
        case FLAC__METADATA_TYPE_VORBIS_COMMENT: read_comments(block->data.vorbis_comment, out); break;
        case FLAC__METADATA_TYPE_CUESHEET: read_cuesheet(block->data.cue_sheet, out); break;
        case FLAC__METADATA_TYPE_PICTURE: read_picture(block->data.picture, out); break;
        default: break;
        }
    } while (FLAC__metadata_simple_iterator_next(it.get()));
    return unreadable ? MetadataRead::unreadable : MetadataRead::read;
}

std::vector<PictureData> read_pictures(const std::string &path)
{
    std::vector<PictureData> out;
    std::unique_ptr<FLAC__Metadata_SimpleIterator, IteratorDeleter> it(FLAC__metadata_simple_iterator_new());
    if (!it || !FLAC__metadata_simple_iterator_init(it.get(), path.c_str(), true, false))
        return out;
    do {
        if (FLAC__metadata_simple_iterator_get_block_type(it.get()) != FLAC__METADATA_TYPE_PICTURE)
            continue;
        Block block(FLAC__metadata_simple_iterator_get_block(it.get()));
        if (!block)
            continue;
        const FLAC__StreamMetadata_Picture &p = block->data.picture;
        PictureData pic;
        pic.type = static_cast<uint32_t>(p.type);
        pic.mime = p.mime_type ? p.mime_type : "";
        pic.description = p.description ? reinterpret_cast<const char *>(p.description) : "";
        pic.width = p.width;
        pic.height = p.height;
        pic.depth = p.depth;
        pic.colors = p.colors;
        pic.data.assign(p.data, p.data + p.data_length);
        out.push_back(std::move(pic));
    } while (FLAC__metadata_simple_iterator_next(it.get()));
    return out;
}
