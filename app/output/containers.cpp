/*
 * Maps an output format to the bytes that surround or replace its PCM, and judges whether a file
 * on disk already holds them. container_for settles on one row of a static table from the target,
 * the format name and the path's extension, and callers then work through that row's function
 * pointers. The WAV and AIFF header functions append chunks with zero sizes to a byte buffer and
 * patch the real sizes in afterwards, so the offsets they patch depend on the chunk order.
 * output_complete fills a HeaderInfo and leaves the verdict to the row, which for PCM rows
 * rebuilds the header and compares it with the file.
 */
#include "containers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Held in 64 bits, so that sums compared with it are not cut to 32 bits first.
constexpr uint64_t U32_MAX = 0xFFFFFFFFu;
constexpr uint32_t UNKNOWN_SIZE = 0xFFFFFFFFu; // "to the end": the length was not known
// 8 + 8 + 8 + 4 bytes. The JUNK chunk has the same body size, so a ds64 can take its place without
// moving the samples.
constexpr size_t DS64_BYTES = 28;              // RF64 sizes: riff, data, sample count, table length

// The speaker masks flac -d writes for FLAC's channel orders of 3 to 8 channels.
constexpr uint32_t FLAC_CHANNEL_MASKS[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x607, 0x60F, 0x70F, 0x63F};
// KSDATAFORMAT_SUBTYPE_PCM.
constexpr uint8_t PCM_SUBFORMAT[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// A growing header buffer. Numbers and tags are appended at the end; the patch methods only
// overwrite bytes that are already there, so their offset plus 4 must lie inside the buffer.
class Bytes {
public:
    std::vector<uint8_t> b;
    void tag(const char *id) { raw(id, 4); }
    void le16(uint32_t v) { put(v, 2, false); }
    void le32(uint64_t v) { put(v, 4, false); }
    void le64(uint64_t v) { put(v, 8, false); }
    void be16(uint32_t v) { put(v, 2, true); }
    void be32(uint64_t v) { put(v, 4, true); }
    // The old size is taken before the resize and used as an offset, since the resize may move the
    // storage. p must not point into b for the same reason.
    void raw(const void *p, size_t n)
    {
        size_t at = b.size();
        b.resize(at + n);
        std::memcpy(b.data() + at, p, n);
    }
    // Looks at the whole buffer's size, not one chunk's. That works because the chunks before it
    // end on even offsets.
    void pad() { if (b.size() & 1) b.push_back(0); }
    // Overwrites a 32-bit field written earlier.
    void patch_le32(size_t at, uint64_t v) { for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i)); }
    void patch_be32(size_t at, uint64_t v) { for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i))); }

private:
    // Writes the low n bytes of v and drops anything above them. 0x1234 in two bytes becomes 34
    // 12, or 12 34 when big.
    void put(uint64_t v, int n, bool big)
    {
        for (int i = 0; i < n; i++)
            b.push_back(static_cast<uint8_t>(v >> (8 * (big ? n - 1 - i : i))));
    }
};

// The space a chunk body takes with its pad byte: 5 gives 6, 6 stays 6.
uint64_t padded(uint64_t n)
{
    return n + (n & 1);
}

struct TagField {
    const char *wav_id;  // LIST/INFO
    const char *aiff_id; // AIFF text chunk, or null
    std::string text;
};

// The order here is the order in the file. A year or track of 0 means unset and becomes an empty
// text, which the erase below removes along with the other empty fields.
std::vector<TagField> tag_fields(const Tags &t)
{
    std::vector<TagField> all = {
        {"INAM", "NAME", t.title},
        {"IART", "AUTH", t.artist},
        {"IPRD", nullptr, t.album},
        {"ICMT", "ANNO", t.comment},
        {"ICRD", nullptr, t.year != 0 ? std::to_string(t.year) : ""},
        {"ITRK", nullptr, t.track != 0 ? std::to_string(t.track) : ""},
        {"IGNR", nullptr, t.genre},
    };
    std::erase_if(all, [](const TagField &f) { return f.text.empty(); });
    return all;
}

// A plain fmt body has 16 bytes. The extensible one adds a 2-byte length and the 22 bytes it
// announces, making 40. For 16-bit stereo at 44100 Hz the byte rate is 176400 and the frame size
// 4.
void wav_fmt(Bytes &h, const PcmLayout &l)
{
    const std::optional<uint32_t> mask = wav_channel_mask(l);
    const bool extensible = mask.has_value();
    h.tag("fmt ");
    h.le32(extensible ? 40 : 16);
    h.le16(extensible ? 0xFFFE : 1);
    h.le16(static_cast<uint32_t>(l.channels));
    h.le32(static_cast<uint32_t>(l.sample_rate));
    // Multiplied in 64 bits to avoid signed overflow; le32 then keeps the low 32 bits.
    h.le32(static_cast<uint64_t>(l.sample_rate) * static_cast<uint32_t>(l.frame_bytes()));
    h.le16(static_cast<uint32_t>(l.frame_bytes()));
    h.le16(static_cast<uint32_t>(l.bits_per_sample));
    if (extensible) {
        // Counts what follows: 2 bytes of valid bits, 4 of mask and 16 of subformat.
        h.le16(22);
        h.le16(static_cast<uint32_t>(l.bits_per_sample));
        h.le32(*mask);
        h.raw(PCM_SUBFORMAT, sizeof PCM_SUBFORMAT);
    }
}

void wav_info(Bytes &h, const Tags &tags)
{
    std::vector<TagField> fields = tag_fields(tags);
    if (fields.empty())
        return;
    h.tag("LIST");
    size_t size_at = h.b.size();
    // Placeholder, patched once the fields are in. Without any field the function has returned
    // before writing a LIST at all.
    h.le32(0);
    h.tag("INFO");
    for (const TagField &f : fields) {
        h.tag(f.wav_id);
        // The size includes the terminating zero but not the pad byte: "Abcd" states 5 and takes
        // 6.
        h.le32(f.text.size() + 1);
        h.raw(f.text.c_str(), f.text.size() + 1);
        h.pad();
    }
    // Less 4 because the size field does not count itself; "INFO" and the pad bytes are counted.
    h.patch_le32(size_at, h.b.size() - size_at - 4);
}

// Every chunk but the samples; the sizes are filled in afterwards.
Bytes wav_chunks(const HeaderInfo &s, bool rf64)
{
    Bytes h;
    h.tag(rf64 ? "RF64" : "RIFF");
    h.le32(0);
    h.tag("WAVE");
    // Either chunk sits at offset 12 and takes 36 bytes, so a header with room reserved is as long
    // as the RF64 one that may replace it.
    if (rf64 || s.reserve) {
        h.tag(rf64 ? "ds64" : "JUNK");
        h.le32(DS64_BYTES);
        h.b.resize(h.b.size() + DS64_BYTES, 0);
    }
    wav_fmt(h, s.layout);
    wav_info(h, s.tags);
    // Has to stay last: wav_header finds the data size in the final four bytes, and the samples
    // follow directly.
    h.tag("data");
    h.le32(0);
    return h;
}

std::string no_limit(const HeaderInfo &, uint64_t)
{
    return "";
}

// Builds the plain header first, just to learn its length, because that length helps decide
// whether RF64 is needed.
std::vector<uint8_t> wav_header(const HeaderInfo &s)
{
    const size_t plain_bytes = wav_chunks(s, false).b.size();
    // RIFF's size leaves out its own first 8 bytes. With a 44-byte header, 4294967258 bytes of
    // data still fit (36 more make 4294967294), while two more bytes exceed the limit and switch
    // to RF64.
    const bool rf64 = s.data_bytes && plain_bytes - 8 + padded(*s.data_bytes) > U32_MAX;
    Bytes h = wav_chunks(s, rf64);
    const size_t data_size_at = h.b.size() - 4;
    if (!s.data_bytes) {
        h.patch_le32(4, UNKNOWN_SIZE);
        h.patch_le32(data_size_at, UNKNOWN_SIZE);
        return h.b;
    }
    // Computed anew from h, which is longer than the plain header when a ds64 was added.
    const uint64_t riff = h.b.size() - 8 + padded(*s.data_bytes);
    if (!rf64) {
        h.patch_le32(4, riff);
        h.patch_le32(data_size_at, *s.data_bytes);
        return h.b;
    }
    // In RF64 these values send the reader to the 64-bit sizes in ds64.
    h.patch_le32(4, UNKNOWN_SIZE);
    h.patch_le32(data_size_at, UNKNOWN_SIZE);
    Bytes ds64;
    ds64.le64(riff);
    ds64.le64(*s.data_bytes);
    ds64.le64(*s.data_bytes / static_cast<uint64_t>(s.layout.frame_bytes()));
    ds64.le32(0);
    // 20 skips the 12 bytes up to and including "WAVE" and the 8-byte head of the ds64 chunk.
    std::memcpy(h.b.data() + 20, ds64.b.data(), DS64_BYTES);
    return h.b;
}

// The sample rate as an 80-bit IEEE extended number, which COMM requires.
void be_extended(Bytes &h, uint32_t rate)
{
    // The rate goes into the upper half of the mantissa, where bit 63 weighs 2^31 on top of the
    // bias 16383. Each shift towards bit 63 lowers the exponent by one: 44100 needs 16 shifts,
    // giving exponent 16398 and a mantissa that starts with 0xAC44.
    int exponent = 16383 + 31;
    uint64_t mantissa = uint64_t{rate} << 32;
    // Zero has no top bit to find, so the loop would never end; it is written as all zeros.
    if (rate == 0) {
        exponent = 0;
    } else {
        while (!(mantissa & (1ull << 63))) {
            mantissa <<= 1;
            exponent--;
        }
    }
    h.be16(static_cast<uint32_t>(exponent));
    h.be32(mantissa >> 32);
    h.be32(mantissa & U32_MAX);
}

Bytes aiff_chunks(const HeaderInfo &s)
{
    Bytes h;
    h.tag("FORM");
    h.be32(0);
    h.tag("AIFF");
    h.tag("COMM");
    // 2 bytes of channels, 4 of frame count, 2 of bits and 10 of rate.
    h.be32(18);
    h.be16(static_cast<uint32_t>(s.layout.channels));
    // The frame count, at offset 22, where aiff_header patches it. Nothing of varying length may
    // be put before it.
    h.be32(0);
    h.be16(static_cast<uint32_t>(s.layout.bits_per_sample));
    be_extended(h, static_cast<uint32_t>(s.layout.sample_rate));
    for (const TagField &f : tag_fields(s.tags)) {
        if (!f.aiff_id)
            continue;
        h.tag(f.aiff_id);
        // Unlike in WAV, the text has no terminating zero and its size is the bare length.
        h.be32(f.text.size());
        h.raw(f.text.data(), f.text.size());
        h.pad();
    }
    // SSND's fixed 16 bytes must end the header, because its size is patched at 12 bytes from the
    // end.
    h.tag("SSND");
    h.be32(0);
    h.be32(0); // offset
    h.be32(0); // block size
    return h;
}

std::optional<uint64_t> aiff_max_data(const HeaderInfo &s)
{
    // FORM's 32-bit size covers everything after it; keep whole sample frames, even-sized.
    const uint64_t room = U32_MAX - (aiff_chunks(s).b.size() - 8);
    const uint64_t frame = static_cast<uint64_t>(s.layout.frame_bytes());
    // The low bit is cleared before rounding to frames, so that a pad byte still fits if the
    // result is odd. Without tags the header has 54 bytes and room is 4294967249; with 4-byte
    // frames that gives 4294967248.
    return (room & ~uint64_t{1}) / frame * frame;
}

std::string aiff_refusal(const HeaderInfo &s, uint64_t data_bytes)
{
    if (data_bytes <= *aiff_max_data(s))
        return "";
    return "too long for AIFF (" + std::to_string(data_bytes) + " bytes of audio; the limit is 4 GiB): use WAV";
}

std::vector<uint8_t> aiff_header(const HeaderInfo &s)
{
    Bytes h = aiff_chunks(s);
    // Without a known length, the most the header can hold: readers stop where the data does.
    const uint64_t data = std::min(s.data_bytes.value_or(UINT64_MAX), *aiff_max_data(s));
    h.patch_be32(4, h.b.size() - 8 + padded(data));
    h.patch_be32(22, data / static_cast<uint64_t>(s.layout.frame_bytes()));
    // The 8 are the offset and block size fields, which belong to SSND's body. Its pad byte counts
    // only towards FORM.
    h.patch_be32(h.b.size() - 12, data + 8);
    return h.b;
}

std::vector<uint8_t> no_header(const HeaderInfo &)
{
    return {};
}

void no_transform(uint8_t *, size_t, int) {}

// AIFF holds signed 8-bit and big-endian 16-bit samples.
void to_aiff(uint8_t *data, size_t bytes, int bits)
{
    // Flipping the top bit moves the zero level: unsigned 0x80 becomes 0, and 0x00 becomes -128.
    if (bits == 8) {
        for (size_t i = 0; i < bytes; i++)
            data[i] ^= 0x80;
        return;
    }
    // An odd last byte is left as it is, so callers should hand over whole samples.
    for (size_t i = 0; i + 1 < bytes; i += 2)
        std::swap(data[i], data[i + 1]);
}

// Built on first use and never changed, so pointers to its rows, which is what a Container is,
// stay valid. The fields are positional, and a row that leaves out the last one has no options.
const std::vector<ContainerType> &container_types()
{
    // name, extension, aliases, description, tags, pad, room, transform, header, refusal, make, complete, encoder
    static const std::vector<ContainerType> types = {
        {"wav", "wav", {}, "PCM with tags; RF64 past 4 GiB", true, true, true, no_transform, wav_header, no_limit,
         make_pcm_encoder, pcm_complete, false},
        {"aiff", "aiff", {"aif"}, "PCM with tags", true, true, false, to_aiff, aiff_header, aiff_refusal, make_pcm_encoder,
         pcm_complete, false},
        {"raw", "raw", {"pcm"}, "PCM without a header", false, false, false, no_transform, no_header, no_limit,
         make_pcm_encoder, pcm_complete, false},
        {"flac", "flac", {}, "FLAC, lossless, every comment and picture", false, false, false, no_transform, no_header,
         no_limit, make_flac_encoder, flac_complete, true, "compression-level"},
        {"opus", "opus", {}, "Opus in Ogg, lossy, gapless, comments and pictures", false, false, false, no_transform,
         no_header, no_limit, make_opus_encoder, opus_complete, true, "bitrate"},
        {"mp3", "mp3", {}, "MP3, lossy, gapless, ID3v2.4 tags and the cover", false, false, false, no_transform, no_header,
         no_limit, make_mp3_encoder, mp3_complete, true, "bitrate vbr-quality"},
    };
    return types;
}

// Compares exactly, case included. "aif" finds the aiff row; an unknown name gives null.
Container container_named(const std::string &name)
{
    for (const ContainerType &t : container_types()) {
        if (name == t.name)
            return &t;
        for (const char *alias : t.aliases)
            if (name == alias)
                return &t;
    }
    return nullptr;
}

} // namespace

uint32_t stream_channel_mask(const PcmLayout &l)
{
    if (l.channel_mask && *l.channel_mask != 0)
        return *l.channel_mask;
    // The table is indexed by channel count, so 6 channels give 0x60F. Counts outside 1 to 8 give
    // 0 instead of reading past it.
    return l.channels >= 1 && l.channels <= 8 ? FLAC_CHANNEL_MASKS[l.channels] : 0;
}

// No value asks wav_fmt for the plain 16-byte form. A value of 0 still means the extensible form,
// as for more than 8 channels with no stated mask.
std::optional<uint32_t> wav_channel_mask(const PcmLayout &l)
{
    // flac -d writes WAVE_FORMAT_EXTENSIBLE for more than two channels, or for a mask that is
    // neither mono's nor stereo's; a mask of 0 stands for none.
    const uint32_t stated = l.channel_mask.value_or(0);
    if (l.channels <= 2 && (stated == 0 || stated == 0x3 || stated == 0x4))
        return std::nullopt;
    if (stated != 0)
        return stated;
    return l.channels <= 8 ? FLAC_CHANNEL_MASKS[l.channels] : 0;
}

// The extension of a path in lower case; empty without one.
std::string extension_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory, so "v1.2/song" has no extension, and
    // neither has "song.".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size())
        return "";
    std::string ext = path.substr(dot + 1);
    // tolower is undefined for negative values, which a plain char can hold in a non-ASCII name.
    for (char &ch : ext)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

std::string other_format_extension(const std::string &path)
{
    static const char *const others[] = {"ogg", "oga", "m4a", "aac", "wma", "ape", "wv", "mka"};
    const std::string ext = extension_of(path);
    for (const char *o : others)
        if (ext == o)
            return "." + ext;
    return "";
}

Container container_for(const std::string &format, const OutputTarget &target)
{
    if (target.kind == OutputTarget::Kind::nothing)
        return container_named("raw"); // no header to build, no limit to meet
    // A format given by name outranks the path. A name the table does not know falls through to
    // the extension, and then to WAV.
    if (!format.empty()) {
        if (Container c = container_named(format))
            return c;
    }
    if (Container c = container_named(extension_of(target.path)))
        return c;
    return container_named("wav");
}

const char *container_extension(Container c)
{
    return c->extension;
}

std::vector<OutputFormat> output_formats()
{
    std::vector<OutputFormat> out;
    for (const ContainerType &t : container_types())
        out.push_back({t.name, t.extension, {t.aliases.begin(), t.aliases.end()}, t.description});
    return out;
}

// Each name is followed by its own aliases: wav, aiff, aif, raw, pcm and so on in table order.
std::vector<std::string> container_names()
{
    std::vector<std::string> names;
    for (const ContainerType &t : container_types()) {
        names.emplace_back(t.name);
        names.insert(names.end(), t.aliases.begin(), t.aliases.end());
    }
    return names;
}

// Compares the header bytes and the total length; the samples themselves are not read. For raw the
// header is empty and the length alone decides.
bool pcm_complete(const ContainerType &c, const std::string &path, const HeaderInfo &info, uint64_t data_bytes)
{
    const std::vector<uint8_t> header = c.header(info);
    const uint64_t size = header.size() + data_bytes + (c.pads_odd_data && (data_bytes & 1) ? 1 : 0);
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::vector<uint8_t> head(header.size());
    // The order matters: the head is read from the start before the seek to the end. A failed
    // ftell gives -1, which as an unsigned number does not match the size.
    const bool same = std::fread(head.data(), 1, head.size(), f) == head.size() && head == header &&
                      std::fseek(f, 0, SEEK_END) == 0 && static_cast<uint64_t>(std::ftell(f)) == size;
    std::fclose(f);
    return same;
}

bool output_complete(const std::string &path, Container c, const PcmLayout &layout, const Tags &tags,
                     uint64_t data_bytes)
{
    HeaderInfo info;
    info.layout = layout;
    // Tags the format cannot hold are left out, so that the description matches what such a file
    // contains.
    info.tags = c->carries_tags ? tags : Tags{};
    info.data_bytes = data_bytes;
    return c->complete(*c, path, info, data_bytes);
}

bool container_encodes(Container c)
{
    return c->encoder;
}

bool container_takes(Container c, const std::string &option)
{
    // Spaces around both sides make it match whole words: "quality" is not found in "vbr-quality".
    const std::string options = std::string(" ") + c->options + " ";
    return options.find(" " + option + " ") != std::string::npos;
}
