// Opus out, through libopusenc: VBR at the bitrate asked for (64 kbit/s a channel by default),
// any input rate resampled by the encoder and stated in the header, 3 to 8 channels in Vorbis
// order under mapping family 1 (or, for a speaker layout family 1 has not, family 255 without
// speakers), every comment but ReplayGain's (RFC 7845 keeps gain in the header and R128 tags)
// and every picture. The stream ends on the span's last sample: libopusenc sets the pre-skip
// and the last page's granule.
#include <opus/opusenc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "common/fd.h"
#include "common/text.h"
#include "containers.h"
#include "output_file.h"
#include "pcm_shorts.h"

namespace {

constexpr int BITRATE_PER_CHANNEL = 64; // kbit/s
constexpr size_t BLOCK_FRAMES = 4096;

// FLAC's channel order (WAVE's) into Vorbis order, which mapping family 1 takes: for each
// Vorbis channel, the FLAC channel it comes from.
const std::vector<int> &vorbis_order(int channels, uint32_t mask)
{
    // 7 channels with back surrounds and a back centre: FL FR FC LFE BL BR BC.
    static const std::vector<int> back_seven = {0, 2, 1, 4, 5, 6, 3};
    if (channels == 7 && mask == 0x13F)
        return back_seven;
    static const std::vector<int> orders[9] = {
        {},
        {0},
        {0, 1},
        {0, 2, 1},                // L R C -> L C R
        {0, 1, 2, 3},             // L R BL BR
        {0, 2, 1, 3, 4},          // L R C BL BR -> L C R BL BR
        {0, 2, 1, 4, 5, 3},       // L R C LFE BL BR -> L C R BL BR LFE
        {0, 2, 1, 5, 6, 4, 3},    // L R C LFE BC SL SR -> L C R SL SR BC LFE
        {0, 2, 1, 6, 7, 4, 5, 3}, // L R C LFE BL BR SL SR -> L C R SL SR BL BR LFE
    };
    return orders[channels];
}

// The speaker masks whose layouts family 1 has, for 3 to 8 channels (back or side surrounds).
bool family_one_layout(int channels, uint32_t mask)
{
    switch (channels) {
    case 3: return mask == 0x7;
    case 4: return mask == 0x33 || mask == 0x603;
    case 5: return mask == 0x37 || mask == 0x607;
    case 6: return mask == 0x3F || mask == 0x60F;
    case 7: return mask == 0x70F || mask == 0x13F;
    case 8: return mask == 0x63F;
    default: return true;
    }
}

struct EncDeleter {
    void operator()(OggOpusEnc *e) const { ope_encoder_destroy(e); }
};
struct CommentsDeleter {
    void operator()(OggOpusComments *c) const { ope_comments_destroy(c); }
};

class OpusOut final : public Encoder {
public:
    OpusOut(OutputFile &out, const HeaderInfo &info) : out(out), info(info) {}

    bool start(std::string &reason)
    {
        const PcmLayout &l = info.layout;
        std::unique_ptr<OggOpusComments, CommentsDeleter> comments(ope_comments_create());
        if (!comments) {
            reason = "out of memory";
            return false;
        }
        for (const std::string &c : info.carried ? info.carried->comments : std::vector<std::string>{})
            if (!comment_name(c).starts_with("REPLAYGAIN_") && c.find('=') != std::string::npos)
                ope_comments_add_string(comments.get(), c.c_str());
        for (const PictureData &p : info.carried ? info.carried->pictures : std::vector<PictureData>{})
            ope_comments_add_picture_from_memory(comments.get(), reinterpret_cast<const char *>(p.data.data()), p.data.size(),
                                                 static_cast<int>(p.type), p.description.c_str());
        const uint32_t mask = stream_channel_mask(l);
        family = l.channels <= 2 ? 0 : family_one_layout(l.channels, mask) ? 1 : 255;
        if (family == 255) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "speaker layout 0x%X is none of Opus's: the %d channels are written without speakers (mapping family 255)",
                          mask, l.channels);
            note_ = text;
        }
        order = family == 1 ? vorbis_order(l.channels, mask) : std::vector<int>{};
        for (int c = static_cast<int>(order.size()); c < l.channels; c++)
            order.push_back(c); // as they are: in FLAC's order, or without speakers
        OpusEncCallbacks callbacks{write_cb, close_cb};
        int error = 0;
        enc.reset(ope_encoder_create_callbacks(&callbacks, this, comments.get(), l.sample_rate, l.channels, family, &error));
        if (!enc) {
            reason = std::string("the Opus encoder refused the stream: ") + ope_strerror(error);
            return false;
        }
        ope_encoder_ctl(enc.get(), OPE_SET_SERIALNO(static_cast<opus_int32>(info.serial & 0x7FFFFFFF)));
        ope_encoder_ctl(enc.get(), OPUS_SET_VBR(1));
        const int kbps = info.bitrate.value_or(BITRATE_PER_CHANNEL * l.channels);
        if (ope_encoder_ctl(enc.get(), OPUS_SET_BITRATE(kbps * 1000)) != OPE_OK) {
            reason = "Opus takes no bitrate of " + std::to_string(kbps) + " kbit/s";
            return false;
        }
        return true;
    }

    bool write(uint8_t *pcm, size_t bytes) override
    {
        const int channels = info.layout.channels, bits = info.layout.bits_per_sample;
        const auto fb = static_cast<size_t>(info.layout.frame_bytes());
        const size_t frames = bytes / fb;
        for (size_t done = 0; done < frames;) {
            const size_t n = std::min(BLOCK_FRAMES, frames - done);
            const auto ch = static_cast<size_t>(channels);
            to_shorts(pcm + done * fb, n * fb, bits, shorts);
            samples.resize(n * ch);
            for (size_t f = 0; f < n; f++)
                for (size_t c = 0; c < ch; c++)
                    samples[f * ch + c] = shorts[f * ch + static_cast<size_t>(order[c])];
            if (ope_encoder_write(enc.get(), samples.data(), static_cast<int>(n)) != OPE_OK)
                return failed_write();
            done += n;
        }
        return true;
    }

    bool finish() override
    {
        // libopusenc drains a stream given no samples only after a write of none (else it
        // stops on an assertion).
        opus_int16 none[8] = {};
        if (ope_encoder_write(enc.get(), none, 0) != OPE_OK)
            return failed_write();
        if (ope_encoder_drain(enc.get()) != OPE_OK)
            return failed_write();
        return failure.empty() && errno_ == 0;
    }

    size_t head_bytes() const override { return 4; } // the first page's "OggS"
    std::string reason() const override
    {
        return failure.empty() ? "cannot write " + out.name() + ": " + std::strerror(errno_ ? errno_ : EIO) : failure;
    }
    int error() const override { return errno_; }
    std::string note() const override { return note_; }

private:
    bool failed_write()
    {
        if (failure.empty() && errno_ == 0)
            failure = "the Opus encoder failed";
        return false;
    }

    static int write_cb(void *data, const unsigned char *ptr, opus_int32 len)
    {
        auto *self = static_cast<OpusOut *>(data);
        if (!self->begun) {
            self->begun = true;
            std::string why;
            if (!self->out.begin(why)) { // a file rewritten in place is emptied only now
                self->failure = why;
                return 1;
            }
        }
        if (self->out.fd() >= 0 && !write_fully(self->out.fd(), ptr, static_cast<size_t>(len))) {
            self->errno_ = errno;
            return 1;
        }
        return 0;
    }

    static int close_cb(void *) { return 0; } // the output file is closed when it is put in place

    OutputFile &out;
    const HeaderInfo info;
    std::unique_ptr<OggOpusEnc, EncDeleter> enc;
    std::vector<short> shorts;        // a block as it comes
    std::vector<opus_int16> samples; // and in Vorbis order
    std::vector<int> order; // for each channel of the output, the input's it comes from
    int family = 0;
    bool begun = false;
    int errno_ = 0;
    std::string failure, note_;
};

uint32_t le32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t *p)
{
    return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

} // namespace

std::unique_ptr<Encoder> make_opus_encoder(const ContainerType &, OutputFile &out, const HeaderInfo &info, std::string &reason)
{
    return started_encoder<OpusOut>(out, info, reason);
}

bool opus_complete(const ContainerType &, const std::string &path, const HeaderInfo &info, uint64_t data_bytes)
{
    // Complete: the first page holds OpusHead (its pre-skip), and the last page ends the stream
    // with the granule of the span's samples at 48 kHz, rounded up as libopusenc rounds them.
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 47 || std::memcmp(b.data(), "OggS", 4) != 0)
        return false;
    const size_t head = 27 + b[26]; // past the segment table: the packet
    if (b.size() < head + 19 || std::memcmp(b.data() + head, "OpusHead", 8) != 0)
        return false;
    const uint64_t pre_skip = b[head + 10] | b[head + 11] << 8;
    size_t last = b.size() - 27;
    while (last > 0 && std::memcmp(b.data() + last, "OggS", 4) != 0)
        last--;
    if ((b[last + 5] & 0x04) == 0) // no end of stream
        return false;
    // The last page whole: its header, its segment table and the segments it counts, to the end.
    const size_t segments = b[last + 26];
    if (last + 27 + segments > b.size())
        return false;
    size_t page = 27 + segments;
    for (size_t k = 0; k < segments; k++)
        page += b[last + 27 + k];
    if (last + page != b.size())
        return false;
    const uint64_t samples = data_bytes / static_cast<uint64_t>(info.layout.frame_bytes());
    const uint64_t rate = static_cast<uint64_t>(info.layout.sample_rate);
    const uint64_t at_48k = (samples * 48000 + rate - 1) / rate;
    return le64(b.data() + last + 6) == pre_skip + at_48k;
}
