// FLAC out, through libFLAC's stream encoder: the samples bit for bit, STREAMINFO with the total
// and the MD5 of the samples, a seek table and padding on a file, every comment and picture
// carried. To a stream (a pipe, a device) nothing can be rewritten at the end: the total is
// stated when it is known ahead, the MD5 is left zero and there is no seek table, as flac does.
#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "common/fd.h"
#include "containers.h"
#include "output_file.h"

namespace {

constexpr uint32_t SEEK_POINT_SECONDS = 10;
constexpr uint32_t PADDING_BYTES = 8192;
// Bounds the conversion buffer: however much one write brings, at most this many frames are
// widened to 32 bits at a time.
constexpr size_t BLOCK_FRAMES = 4096; // samples a channel handed to the encoder at once

struct EncoderDeleter {
    void operator()(FLAC__StreamEncoder *e) const { FLAC__stream_encoder_delete(e); }
};
// Frees a block together with the strings and data libFLAC copied into it.
struct BlockDeleter {
    void operator()(FLAC__StreamMetadata *b) const { FLAC__metadata_object_delete(b); }
};
using Block = std::unique_ptr<FLAC__StreamMetadata, BlockDeleter>;

// Feeds samples to libFLAC, which hands the encoded bytes back through the static callbacks. start
// has to succeed before write or finish is called. The callbacks run inside start, write and
// finish, and can only return a status to libFLAC, so they leave the cause of a failure in errno_
// or failure for reason and error to report.
class FlacEncoder final : public Encoder {
public:
    FlacEncoder(OutputFile &out, const HeaderInfo &info) : out(out), info(info) {}

    // False with a reason when libFLAC will not take the stream.
    bool start(std::string &reason)
    {
        const PcmLayout &l = info.layout;
        enc.reset(FLAC__stream_encoder_new());
        // The metadata is made once, before the tries below, and both tries use the same blocks.
        if (!enc || !make_metadata()) {
            reason = "out of memory";
            return false;
        }
        // Whole frames, not single values: 176400 bytes of 16-bit stereo are 44100. 0 stands for
        // an unknown length, and then no estimate is set.
        const uint64_t total = info.data_bytes ? *info.data_bytes / static_cast<uint64_t>(l.frame_bytes()) : 0;
        // Tries the streamable subset first and goes without it only if libFLAC gives that as the
        // reason. The settings are inside the loop because finish puts them back to their
        // defaults.
        for (const bool subset : {true, false}) {
            FLAC__stream_encoder_set_channels(enc.get(), static_cast<uint32_t>(l.channels));
            FLAC__stream_encoder_set_bits_per_sample(enc.get(), static_cast<uint32_t>(l.bits_per_sample));
            FLAC__stream_encoder_set_sample_rate(enc.get(), static_cast<uint32_t>(l.sample_rate));
            FLAC__stream_encoder_set_compression_level(enc.get(), static_cast<uint32_t>(info.compression_level));
            // Rates outside the streamable subset are encoded as flac --lax does.
            FLAC__stream_encoder_set_streamable_subset(enc.get(), subset);
            FLAC__stream_encoder_set_verify(enc.get(), false);
            if (total > 0)
                FLAC__stream_encoder_set_total_samples_estimate(enc.get(), total);
            // libFLAC keeps pointers to the blocks and does not take them over, so they must live
            // until the stream is finished.
            FLAC__stream_encoder_set_metadata(enc.get(), blocks.data(), static_cast<uint32_t>(blocks.size()));
            // Null callbacks tell libFLAC that it cannot go back, so it leaves the start of the
            // stream as first written.
            const bool seekable = out.seekable() && out.fd() >= 0;
            const FLAC__StreamEncoderInitStatus status =
                FLAC__stream_encoder_init_stream(enc.get(), write_cb, seekable ? seek_cb : nullptr, seekable ? tell_cb : nullptr,
                                                 nullptr, this);
            if (status == FLAC__STREAM_ENCODER_INIT_STATUS_OK)
                return true;
            // Any other refusal is final, and so is one without the subset, which limits the loop
            // to two tries. A text in failure comes from write_cb, when the output could not be
            // begun, and says more than libFLAC's status.
            if (status != FLAC__STREAM_ENCODER_INIT_STATUS_NOT_STREAMABLE || !subset) {
                reason = failure.empty() ? std::string("the FLAC encoder refused the stream: ") +
                                               FLAC__StreamEncoderInitStatusString[status]
                                         : failure;
                return false;
            }
            FLAC__stream_encoder_finish(enc.get()); // back to its unset state, to try without the subset
        }
        return false;
    }

    // Widens the packets' samples to the 32-bit integers libFLAC takes, block by block, and leaves
    // pcm unchanged. bytes should be whole frames, since a remainder is not kept for the next
    // call. Zero bytes do nothing and succeed.
    bool write(uint8_t *pcm, size_t bytes) override
    {
        const int bits = info.layout.bits_per_sample;
        const size_t frame = static_cast<size_t>(info.layout.frame_bytes());
        // Single values over all channels: 40000 bytes of 16-bit stereo are 20000.
        const size_t values = bytes / (bits / 8);
        // At most one block, always a multiple of the channel count when whole frames come in. The
        // 20000 values above go out as 8192, 8192 and 3616.
        samples.resize(std::min(values, BLOCK_FRAMES * static_cast<size_t>(info.layout.channels)));
        for (size_t done = 0; done < values;) {
            const size_t n = std::min(samples.size(), values - done);
            // Unsigned 0 to 255 becomes -128 to 127. Otherwise two bytes are joined, low one
            // first, and the cast to int16_t restores the sign: FF FF is 65535 before it and -1
            // after.
            if (bits == 8)
                for (size_t i = 0; i < n; i++)
                    samples[i] = static_cast<int32_t>(pcm[done + i]) - 128; // unsigned bytes, as the packets hold them
            else
                for (size_t i = 0; i < n; i++)
                    samples[i] = static_cast<int16_t>(pcm[2 * (done + i)] | pcm[2 * (done + i) + 1] << 8);
            // libFLAC counts samples per channel here, not values: 8192 values of 2 bytes in
            // 4-byte frames are 4096.
            if (!FLAC__stream_encoder_process_interleaved(enc.get(), samples.data(), static_cast<uint32_t>(n * (bits / 8) / frame)))
                return fail_state();
            done += n;
        }
        return true;
    }

    // Flushes the last, possibly short block. On a seekable output libFLAC then goes back through
    // seek_cb to complete STREAMINFO and the seek table, so the output must still be open.
    bool finish() override
    {
        // The start goes out even with no samples: an empty stream is still a FLAC file.
        if (!FLAC__stream_encoder_finish(enc.get()))
            return failure.empty() ? fail_state() : false;
        return failure.empty();
    }

    size_t head_bytes() const override { return 4; } // "fLaC": without it, no FLAC file

    std::string reason() const override
    {
        // failure wins when set. Otherwise it was a failed write, named by its errno, with EIO
        // standing in if none was recorded.
        return failure.empty() ? "cannot write " + out.name() + ": " + std::strerror(errno_ ? errno_ : EIO) : failure;
    }

    int error() const override { return errno_; }

private:
    // Collects the blocks in the order they appear in the file: seek table, comments, pictures,
    // padding. STREAMINFO is not among them because libFLAC writes it itself. False means a block
    // could not be made or filled.
    bool make_metadata()
    {
        if (out.seekable() && info.data_bytes) {
            // A point every ten seconds, as flac writes them by default; filled in at the end.
            const uint64_t total = *info.data_bytes / static_cast<uint64_t>(info.layout.frame_bytes());
            // The points are only positions for now, one each 441000 samples at 44100 Hz. With a
            // total of 0 none is added and the table stays empty.
            Block table(FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE));
            if (!table ||
                (total > 0 && !FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(
                                  table.get(), SEEK_POINT_SECONDS * static_cast<uint32_t>(info.layout.sample_rate), total)) ||
                !FLAC__metadata_object_seektable_template_sort(table.get(), true))
                return false;
            owned.push_back(std::move(table));
        }
        Block comments(FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT)); // libFLAC's own vendor string
        if (!comments)
            return false;
        // The conditional yields a temporary vector, which is gone after the loop. The entry only
        // borrows the string's bytes, so the last argument of the append, which asks libFLAC to
        // copy them, has to stay true.
        for (const std::string &c : info.carried ? info.carried->comments : std::vector<std::string>{}) {
            FLAC__StreamMetadata_VorbisComment_Entry e{static_cast<FLAC__uint32>(c.size()),
                                                       reinterpret_cast<FLAC__byte *>(const_cast<char *>(c.data()))};
            if (!FLAC__metadata_object_vorbiscomment_append_comment(comments.get(), e, true))
                return false;
        }
        owned.push_back(std::move(comments));
        // These pictures are temporaries too, and the three setters below copy for the same
        // reason. The MIME type and description are passed as C strings and end at their first
        // zero byte; the image data goes by its size.
        for (const PictureData &p : info.carried ? info.carried->pictures : std::vector<PictureData>{}) {
            Block pic(FLAC__metadata_object_new(FLAC__METADATA_TYPE_PICTURE));
            if (!pic)
                return false;
            pic->data.picture.type = static_cast<FLAC__StreamMetadata_Picture_Type>(p.type);
            pic->data.picture.width = p.width;
            pic->data.picture.height = p.height;
            pic->data.picture.depth = p.depth;
            pic->data.picture.colors = p.colors;
            if (!FLAC__metadata_object_picture_set_mime_type(pic.get(), const_cast<char *>(p.mime.c_str()), true) ||
                !FLAC__metadata_object_picture_set_description(
                    pic.get(), reinterpret_cast<FLAC__byte *>(const_cast<char *>(p.description.c_str())), true) ||
                !FLAC__metadata_object_picture_set_data(pic.get(), const_cast<FLAC__byte *>(p.data.data()),
                                                        static_cast<FLAC__uint32>(p.data.size()), true))
                return false;
            owned.push_back(std::move(pic));
        }
        if (out.seekable()) { // room for taggers, so that they need not rewrite the file
            Block padding(FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING));
            if (!padding)
                return false;
            // The length of the block's body; its 4-byte header comes on top.
            padding->length = PADDING_BYTES;
            owned.push_back(std::move(padding));
        }
        // libFLAC wants an array of plain pointers. owned keeps the blocks alive behind them.
        for (Block &b : owned)
            blocks.push_back(b.get());
        return true;
    }

    // Adds libFLAC's state as the reason only if a callback has not already recorded a cause,
    // since the state would merely say that the callback failed. Returns false so that callers can
    // pass it straight on.
    bool fail_state()
    {
        if (failure.empty() && errno_ == 0)
            failure = std::string("the FLAC encoder failed: ") +
                      FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(enc.get())];
        return false;
    }

    static FLAC__StreamEncoderWriteStatus write_cb(const FLAC__StreamEncoder *, const FLAC__byte buffer[], size_t bytes,
                                                   uint32_t, uint32_t, void *data)
    {
        auto *self = static_cast<FlacEncoder *>(data);
        // The output is begun at the first bytes, which libFLAC sends while it initialises in
        // start. The flag is needed because finish writes through here again after seeking back,
        // and a second begin would act on a file that is already full.
        if (!self->begun) {
            self->begun = true;
            std::string why;
            if (!self->out.begin(why)) { // a file rewritten in place is emptied only now
                self->failure = why;
                return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
            }
        }
        // Without a descriptor the bytes are dropped and count as written, so the encoding runs on
        // as usual.
        if (self->out.fd() >= 0 && !write_fully(self->out.fd(), buffer, bytes)) {
            // Saved at once, before a later call can change errno.
            self->errno_ = errno;
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        }
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }

    // Offsets count from the start of the descriptor's file, the same measure tell_cb reports.
    static FLAC__StreamEncoderSeekStatus seek_cb(const FLAC__StreamEncoder *, FLAC__uint64 offset, void *data)
    {
        auto *self = static_cast<FlacEncoder *>(data);
        return lseek(self->out.fd(), static_cast<off_t>(offset), SEEK_SET) < 0 ? FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR
                                                                              : FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    }

    static FLAC__StreamEncoderTellStatus tell_cb(const FLAC__StreamEncoder *, FLAC__uint64 *offset, void *data)
    {
        auto *self = static_cast<FlacEncoder *>(data);
        // A move by 0 from the current place only reads the position. libFLAC notes where the
        // metadata lies this way and returns there at the end.
        const off_t at = lseek(self->out.fd(), 0, SEEK_CUR);
        if (at < 0)
            return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
        *offset = static_cast<FLAC__uint64>(at);
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    }

    // Held by reference, so the output must outlive the encoder.
    OutputFile &out;
    // A copy, but carried inside it is still a borrowed pointer. It is read only in make_metadata,
    // during start.
    const HeaderInfo info;
    std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> enc;
    // Owns the blocks that blocks points to; neither may change while the encoder is running.
    std::vector<Block> owned;
    std::vector<FLAC__StreamMetadata *> blocks;
    std::vector<int32_t> samples;
    bool begun = false;
    // The errno of a failed write; stays 0 when the failure came from elsewhere.
    int errno_ = 0;
    std::string failure;
};

struct DecoderDeleter {
    void operator()(FLAC__StreamDecoder *d) const { FLAC__stream_decoder_delete(d); }
};

// The check needs only to know that decoding works, so the samples are dropped. Any answer but
// CONTINUE would stop the decoder.
FLAC__StreamDecoderWriteStatus ignore_frame(const FLAC__StreamDecoder *, const FLAC__Frame *, const FLAC__int32 *const[], void *)
{
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void ignore_error(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *failed)
{
    *static_cast<bool *>(failed) = true;
}

} // namespace

std::unique_ptr<Encoder> make_flac_encoder(const ContainerType &, OutputFile &out, const HeaderInfo &info, std::string &reason)
{
    return started_encoder<FlacEncoder>(out, info, reason);
}

bool flac_complete(const ContainerType &, const std::string &path, const HeaderInfo &info, uint64_t data_bytes)
{
    // A FLAC file that states the samples and whose last sample decodes: cut short or damaged
    // at its end, it is not complete; made with other options, it is.
    char magic[4] = {};
    // Checked apart from libFLAC, whose reader also accepts an ID3v2 tag ahead of the stream.
    // These are the bytes head_bytes names, so a rewrite in place that was cut short lacks them.
    if (!std::ifstream(path, std::ios::binary).read(magic, 4) || std::memcmp(magic, "fLaC", 4) != 0)
        return false;
    FLAC__StreamMetadata streaminfo;
    const uint64_t total = data_bytes / static_cast<uint64_t>(info.layout.frame_bytes());
    // streaminfo is filled only if the call succeeds, so that test has to come first. A stream
    // whose total was never stated holds 0 there and does not match a nonzero length.
    if (!FLAC__metadata_get_streaminfo(path.c_str(), &streaminfo) || streaminfo.data.stream_info.total_samples != total ||
        streaminfo.data.stream_info.channels != static_cast<uint32_t>(info.layout.channels) ||
        streaminfo.data.stream_info.sample_rate != static_cast<uint32_t>(info.layout.sample_rate))
        return false;
    // There is no last sample to look for, and total - 1 would wrap around.
    if (total == 0)
        return true;
    std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> d(FLAC__stream_decoder_new());
    bool failed = false;
    if (!d || FLAC__stream_decoder_init_file(d.get(), path.c_str(), ignore_frame, nullptr, ignore_error, &failed) !=
                  FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return false;
    // Seeking makes libFLAC decode the frame that holds the target, sample 440999 for a total of
    // 441000. A damaged frame on the way may only be reported through ignore_error, so both the
    // result and the flag count.
    const bool ends = FLAC__stream_decoder_seek_absolute(d.get(), total - 1) && !failed;
    FLAC__stream_decoder_finish(d.get());
    return ends;
}
