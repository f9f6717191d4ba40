// MP3 out, through LAME: VBR at -V 2 by default (--vbr-quality), or a constant bitrate; 1 or 2
// channels; each rate kept where MP3 has it, others resampled (above 48 kHz: multiples of 11025 Hz
// to 44.1 kHz, others to 48 kHz; below, the next MP3 rate up).
// The tags go first as ID3v2.4 (TagLib renders them), then the Xing/LAME frame, filled in at the
// end with the encoder's delay and padding so that players decode exactly the span's samples;
// a stream cannot be gone back into for it, and is not gapless.
#include <lame/lame.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "common/fd.h"
#include "common/text.h"
#include "containers.h"
#include "output_file.h"
#include "pcm_shorts.h"

namespace {

constexpr int DEFAULT_VBR_QUALITY = 2;
constexpr size_t BLOCK_FRAMES = 4096;

struct LameDeleter {
    void operator()(lame_global_flags *g) const { lame_close(g); }
};

TagLib::String utf8(const std::string &s)
{
    return TagLib::String(s, TagLib::String::UTF8);
}

// The comments as ID3v2.4 frames: the common fields in their own frames, the rest as TXXX, a
// field given more than once as one frame of several values; the front cover (else the first
// picture) as APIC.
TagLib::ByteVector id3_tag(const Carried *carried)
{
    std::vector<std::string> names;                     // in the order first met
    std::map<std::string, TagLib::StringList> values;   // by upper-case name
    for (const std::string &c : carried ? carried->comments : std::vector<std::string>{}) {
        const size_t eq = c.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string name = comment_name(c);
        if (!values.count(name))
            names.push_back(name);
        values[name].append(utf8(c.substr(eq + 1)));
    }
    TagLib::ID3v2::Tag tag;
    auto text = [&](const char *id, const TagLib::StringList &v) {
        auto *f = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
        f->setText(v);
        tag.addFrame(f);
    };
    static const std::map<std::string, const char *> frames = {
        {"TITLE", "TIT2"}, {"ARTIST", "TPE1"}, {"ALBUM", "TALB"}, {"ALBUMARTIST", "TPE2"}, {"DATE", "TDRC"},
        {"GENRE", "TCON"}, {"COMPOSER", "TCOM"}, {"ISRC", "TSRC"}};
    // "3/12" from the number and the first total named (taggers write either name).
    auto numbered = [&](const std::string &number, std::initializer_list<const char *> totals) {
        TagLib::String n = values.count(number) ? values[number].front() : "";
        for (const char *total : totals)
            if (values.count(total) && !n.isEmpty()) {
                n += "/" + values[total].front();
                break;
            }
        return n;
    };
    for (const std::string &name : names) {
        const TagLib::StringList &v = values[name];
        if (auto f = frames.find(name); f != frames.end()) {
            text(f->second, v);
        } else if (name == "TRACKNUMBER") {
            text("TRCK", TagLib::StringList(numbered("TRACKNUMBER", {"TRACKTOTAL", "TOTALTRACKS"})));
        } else if (name == "DISCNUMBER") {
            text("TPOS", TagLib::StringList(numbered("DISCNUMBER", {"DISCTOTAL", "TOTALDISCS"})));
        } else if (name == "COMMENT" || name == "DESCRIPTION") {
            auto *f = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
            f->setText(v.toString("\n"));
            tag.addFrame(f);
        } else if ((name == "TRACKTOTAL" || name == "TOTALTRACKS") && values.count("TRACKNUMBER")) {
            continue; // in TRCK
        } else if ((name == "DISCTOTAL" || name == "TOTALDISCS") && values.count("DISCNUMBER")) {
            continue; // in TPOS
        } else {
            auto *f = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
            f->setDescription(utf8(name));
            f->setText(v);
            tag.addFrame(f);
        }
    }
    const std::vector<PictureData> &pictures = carried ? carried->pictures : std::vector<PictureData>{};
    auto cover = std::find_if(pictures.begin(), pictures.end(), [](const PictureData &p) { return p.type == 3; });
    if (cover == pictures.end() && !pictures.empty())
        cover = pictures.begin();
    if (cover != pictures.end()) {
        auto *f = new TagLib::ID3v2::AttachedPictureFrame;
        f->setTextEncoding(TagLib::String::UTF8);
        f->setMimeType(cover->mime);
        f->setDescription(utf8(cover->description));
        f->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(cover->type));
        f->setPicture(TagLib::ByteVector(reinterpret_cast<const char *>(cover->data.data()), static_cast<unsigned>(cover->data.size())));
        tag.addFrame(f);
    }
    if (tag.isEmpty())
        return {};
    return tag.render(TagLib::ID3v2::v4);
}

// The rate an MP3 of a stream at rate is written at: its own where MP3 has it (LAME would go
// lower at low bit rates, and the span's samples would not come back), else the next MP3 rate
// above it; above 48 kHz, 44.1 kHz for multiples of 11025 Hz, else 48 kHz.
int mp3_rate(int rate)
{
    if (rate > 48000)
        return rate % 11025 == 0 ? 44100 : 48000;
    for (int r : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000})
        if (r >= rate)
            return r;
    return 48000;
}

class Mp3Encoder final : public Encoder {
public:
    Mp3Encoder(OutputFile &out, const HeaderInfo &info) : out(out), info(info) {}

    bool start(std::string &reason)
    {
        const PcmLayout &l = info.layout;
        if (l.channels > 2) {
            reason = "MP3 holds at most 2 channels (this stream has " + std::to_string(l.channels) + ")";
            return false;
        }
        gf.reset(lame_init());
        if (!gf) {
            reason = "out of memory";
            return false;
        }
        lame_set_num_channels(gf.get(), l.channels);
        lame_set_in_samplerate(gf.get(), l.sample_rate);
        lame_set_out_samplerate(gf.get(), mp3_rate(l.sample_rate));
        lame_set_mode(gf.get(), l.channels == 1 ? MONO : JOINT_STEREO);
        if (info.bitrate) {
            lame_set_VBR(gf.get(), vbr_off);
            lame_set_brate(gf.get(), *info.bitrate);
        } else {
            lame_set_VBR(gf.get(), vbr_default);
            lame_set_VBR_quality(gf.get(), static_cast<float>(info.vbr_quality.value_or(DEFAULT_VBR_QUALITY)));
        }
        // The frame that makes playback gapless is filled in at the end: a file only.
        gapless = out.seekable() && out.fd() >= 0;
        lame_set_bWriteVbrTag(gf.get(), gapless ? 1 : 0);
        if (!gapless && out.fd() >= 0)
            note_ = "not gapless on a stream";
        if (lame_init_params(gf.get()) < 0) {
            reason = "the MP3 encoder refused the stream" + std::string(info.bitrate ? " (its bitrate)" : "");
            return false;
        }
        tag = id3_tag(info.carried);
        return true;
    }

    bool write(uint8_t *pcm, size_t bytes) override
    {
        if (!begin())
            return false;
        const int channels = info.layout.channels, bits = info.layout.bits_per_sample;
        const auto fb = static_cast<size_t>(info.layout.frame_bytes());
        const size_t frames = bytes / fb;
        for (size_t done = 0; done < frames;) {
            const size_t n = std::min(BLOCK_FRAMES, frames - done);
            to_shorts(pcm + done * fb, n * fb, bits, samples);
            mp3.resize(n * 5 / 4 + 7200);
            const int got = channels == 1
                                ? lame_encode_buffer(gf.get(), samples.data(), nullptr, static_cast<int>(n), mp3.data(), static_cast<int>(mp3.size()))
                                : lame_encode_buffer_interleaved(gf.get(), samples.data(), static_cast<int>(n), mp3.data(),
                                                                 static_cast<int>(mp3.size()));
            if (got < 0)
                return fail("the MP3 encoder failed");
            if (!put(mp3.data(), static_cast<size_t>(got)))
                return false;
            done += n;
        }
        return true;
    }

    bool finish() override
    {
        if (!begin())
            return false;
        mp3.resize(7200);
        const int got = lame_encode_flush(gf.get(), mp3.data(), static_cast<int>(mp3.size()));
        if (got < 0)
            return fail("the MP3 encoder failed");
        if (!put(mp3.data(), static_cast<size_t>(got)))
            return false;
        if (!gapless)
            return true;
        // The Xing/LAME frame over the one LAME left for it, right after the tags.
        std::vector<unsigned char> frame(2880);
        const size_t n = lame_get_lametag_frame(gf.get(), frame.data(), frame.size());
        if (n > frame.size())
            return fail("the MP3 encoder gave no LAME frame");
        if (n == 0) { // frames of a low bit rate have no room for it: LAME left none
            note_ = "not gapless" + (info.bitrate ? " at " + std::to_string(*info.bitrate) + " kbit/s" : std::string()) +
                    " (its frames have no room for the LAME frame)";
            return true;
        }
        if (pwrite(out.fd(), frame.data(), n, static_cast<off_t>(tag.size())) != static_cast<ssize_t>(n)) {
            errno_ = errno ? errno : EIO;
            return false;
        }
        lametag_bytes = n;
        return true;
    }

    // The tags and the LAME frame: without them in place, no gapless MP3 of the span.
    size_t head_bytes() const override { return tag.size() + lametag_bytes; }
    std::string reason() const override
    {
        return failure.empty() ? "cannot write " + out.name() + ": " + std::strerror(errno_ ? errno_ : EIO) : failure;
    }
    int error() const override { return errno_; }
    std::string note() const override { return note_; }

private:
    // The tags go out with the first bytes.
    bool begin()
    {
        if (begun)
            return true;
        begun = true;
        std::string why;
        if (!out.begin(why))
            return fail(why);
        return put(reinterpret_cast<const uint8_t *>(tag.data()), tag.size());
    }

    bool put(const uint8_t *data, size_t n)
    {
        if (n > 0 && out.fd() >= 0 && !write_fully(out.fd(), data, n)) {
            errno_ = errno;
            return false;
        }
        return true;
    }

    bool fail(const std::string &why)
    {
        if (failure.empty())
            failure = why;
        return false;
    }

    OutputFile &out;
    const HeaderInfo info;
    std::unique_ptr<lame_global_flags, LameDeleter> gf;
    TagLib::ByteVector tag;
    std::vector<short> samples;
    std::vector<unsigned char> mp3;
    bool gapless = false, begun = false;
    size_t lametag_bytes = 0;
    int errno_ = 0;
    std::string failure, note_;
};

// The bytes of an MPEG audio frame with header h, 0 when h is none.
size_t frame_bytes(const uint8_t *h, int &samples_per_frame)
{
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return 0;
    const int version = (h[1] >> 3) & 3, layer = (h[1] >> 1) & 3; // 3: MPEG 1, 2: MPEG 2, 0: MPEG 2.5; layer 1: III
    const int bitrate_index = h[2] >> 4, rate_index = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
    if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return 0;
    static const int kbps1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int kbps2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static const int rates[] = {44100, 48000, 32000};
    const int rate = rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const int kbps = version == 3 ? kbps1[bitrate_index] : kbps2[bitrate_index];
    samples_per_frame = version == 3 ? 1152 : 576;
    return static_cast<size_t>((version == 3 ? 144 : 72) * kbps * 1000 / rate + padding);
}

uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

} // namespace

std::unique_ptr<Encoder> make_mp3_encoder(const ContainerType &, OutputFile &out, const HeaderInfo &info, std::string &reason)
{
    return started_encoder<Mp3Encoder>(out, info, reason);
}

bool mp3_complete(const ContainerType &, const std::string &path, const HeaderInfo &info, uint64_t data_bytes)
{
    // Complete: after the ID3v2 tag, a Xing or Info frame whose frame and byte counts are the
    // file's, and whose LAME delay and padding leave the span's samples.
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    if (b.size() >= 10 && std::memcmp(b.data(), "ID3", 3) == 0)
        at = 10 + (static_cast<size_t>(b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 | (b[9] & 0x7F)) +
             (b[5] & 0x10 ? 10 : 0);
    int spf = 0;
    if (b.size() < at + 4 || frame_bytes(b.data() + at, spf) == 0)
        return false;
    const size_t first = at;
    const uint8_t *frame = b.data() + first;
    const int version = (frame[1] >> 3) & 3, mono = (frame[3] >> 6) == 3;
    const size_t side = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const size_t xing = first + 4 + side;
    if (b.size() < xing + 16 || (std::memcmp(b.data() + xing, "Xing", 4) != 0 && std::memcmp(b.data() + xing, "Info", 4) != 0))
        return false;
    const uint32_t flags = be32(b.data() + xing + 4);
    if ((flags & 3) != 3)
        return false; // no frame and byte counts
    const uint32_t frames = be32(b.data() + xing + 8), bytes = be32(b.data() + xing + 12);
    size_t counted = 0, pos = first;
    for (int n = spf; pos + 4 <= b.size(); counted++) {
        const size_t len = frame_bytes(b.data() + pos, n);
        if (len == 0 || pos + len > b.size())
            break;
        pos += len;
    }
    if (counted != static_cast<size_t>(frames) + 1 || bytes != pos - first) // the count leaves out the Xing frame
        return false;
    const size_t lame = xing + 120; // the LAME extension after the Xing fields (and its TOC)
    if (b.size() < lame + 24 || std::memcmp(b.data() + lame, "LAME", 4) != 0)
        return false;
    const uint32_t delay = static_cast<uint32_t>(b[lame + 21]) << 4 | b[lame + 22] >> 4;
    const uint32_t padding = (b[lame + 22] & 0x0F) << 8 | b[lame + 23];
    const uint64_t decoded = static_cast<uint64_t>(frames) * static_cast<uint64_t>(spf) - delay - padding;
    const uint64_t samples = data_bytes / static_cast<uint64_t>(info.layout.frame_bytes());
    const int rate = info.layout.sample_rate;
    const auto out_rate = static_cast<uint64_t>(mp3_rate(rate));
    const uint64_t expected = samples * out_rate / static_cast<uint64_t>(rate);
    return decoded + 1 >= expected && decoded <= expected + 1; // a resampled length within a sample
}
