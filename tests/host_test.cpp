// The framework stand-in on its own, with a fake input format and codec defined here.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "host/avcodec.h"
#include "host/avformat.h"
#include "tests/flac_fixture.h"

namespace {

// What the fake format saw and what it should answer. The callbacks have no other way to reach the
// test, so this is shared and reset before each one; a probe size of -1 means the probe was not
// called.
struct FakeState {
    int closes = 0;
    int header_result = 0;
    int last_probe_size = -1;
    unsigned char probe_head[4] = {};
};
FakeState fake;

// The format's private record, reached through priv_data. fake_packet counts up from its first
// value, so it relies on getting the record zeroed.
struct FakePriv {
    int packets;
};

int fake_probe(AVProbeData *pd)
{
    fake.last_probe_size = pd->buf_size;
    // A buffer shorter than the marker is not read; probe_head then stays as it was.
    std::memcpy(fake.probe_head, pd->buf, pd->buf_size >= 4 ? 4 : 0);
    return pd->buf_size >= 4 && std::memcmp(pd->buf, "FAKE", 4) == 0 ? 50 : 0;
}
// Accepts the same files as fake_probe with a lower score. It is registered first, so taking the
// first match instead of the best one would pick the wrong format.
int low_probe(AVProbeData *pd)
{
    return pd->buf_size >= 4 && std::memcmp(pd->buf, "FAKE", 4) == 0 ? 10 : 0;
}
int fake_header(AVFormatContext *s, AVFormatParameters *)
{
    // A negative header_result makes opening fail before there is a stream.
    if (fake.header_result < 0)
        return fake.header_result;
    AVStream *st = av_new_stream(s, 0);
    return st ? 0 : -12;
}
int fake_packet(AVFormatContext *s, AVPacket *pkt)
{
    auto *p = static_cast<FakePriv *>(s->priv_data);
    if (p->packets == 3)
        return HOST_ERROR_EOF;
    // The count goes up before the size is worked out, so the three packets hold 100, 200 and 300
    // bytes, filled with 1, 2 and 3.
    if (host_new_packet(pkt, 100 * ++p->packets) < 0)
        return -5;
    std::memset(pkt->data, p->packets, static_cast<size_t>(pkt->size));
    return pkt->size;
}
int fake_close(AVFormatContext *)
{
    fake.closes++;
    return 0;
}

AVInputFormat low_format = {"low", "scores low", 0, low_probe, fake_header, fake_packet, fake_close,
                            nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr};
AVInputFormat fake_format = {"fake", "fake format", sizeof(FakePriv), fake_probe, fake_header, fake_packet,
                             fake_close, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr};

int codec_init(AVCodecContext *c)
{
    // Left for host_codec_close to free; codec_close does not touch it.
    c->coded_frame = avcodec_alloc_frame();
    return 0;
}
int codec_decode(AVCodecContext *, void *out, int *out_size, uint8_t *buf, int n)
{
    // out_size is the room in out on entry and the bytes written on return. Too little room fails
    // before anything is copied.
    if (n > *out_size)
        return -1;
    std::memcpy(out, buf, static_cast<size_t>(n));
    *out_size = n;
    return n;
}
int codec_close(AVCodecContext *)
{
    return 0;
}
AVCodec fake_codec = {"fakec", CODEC_TYPE_AUDIO, 0x1234, 16, codec_init, nullptr, codec_close, codec_decode,
                      0, nullptr, nullptr, nullptr, nullptr};

std::vector<uint8_t> counting_bytes(size_t n, const char *head = "FAKE")
{
    std::vector<uint8_t> b(n);
    // The added i >> 8 shifts the pattern by one every 256 bytes, so data misplaced by 256 does
    // not match: byte 0 is 0, byte 256 is 1.
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    // The marker is cut to n, so a short buffer is not overrun.
    std::memcpy(b.data(), head, std::min<size_t>(n, std::strlen(head)));
    return b;
}

class Host : public ::testing::Test {
protected:
    // The registries outlive a single test, so they are filled once for the suite; FakeState is
    // renewed for each test instead.
    static void SetUpTestSuite()
    {
        host_register_input_format(&low_format);
        host_register_input_format(&fake_format);
        host_register_input_format(&fake_format); // kept once
        register_avcodec(&fake_codec);
    }
    void SetUp() override { fake = FakeState{}; }
};

TEST_F(Host, RegistriesKeepOrderAndFindByNameAndId)
{
    // Three registrations, two entries: the repeated one adds nothing.
    ASSERT_EQ(host_input_format_count(), 2);
    EXPECT_EQ(host_input_format_at(0), &low_format);
    EXPECT_EQ(host_input_format_at(1), &fake_format);
    EXPECT_EQ(host_input_format_at(2), nullptr);
    EXPECT_EQ(host_find_input_format("fake"), &fake_format);
    EXPECT_EQ(host_find_input_format("none"), nullptr);
    EXPECT_EQ(host_codec_count(), 1);
    EXPECT_EQ(host_find_decoder(0x1234), &fake_codec);
    EXPECT_EQ(host_find_decoder(0x4321), nullptr);
    EXPECT_EQ(host_find_decoder_by_name("fakec"), &fake_codec);
}

TEST_F(Host, ProbeOffersFirstBytesAfterId3AndHighestScoreWins)
{
    // More bytes than a probe takes, so the size offered is the full HOST_PROBE_SIZE.
    std::vector<uint8_t> plain = counting_bytes(5000);
    TempFile f(plain, ".bin");
    AVFormatContext *ctx = nullptr;
    ASSERT_EQ(host_open_input_file(&ctx, f.path.c_str()), 0);
    EXPECT_EQ(ctx->iformat, &fake_format);
    EXPECT_EQ(fake.last_probe_size, HOST_PROBE_SIZE);
    EXPECT_EQ(host_io_tell(&ctx->pb), 0); // the byte context still starts at byte 0
    host_close_input_file(ctx);

    // An ID3v2 tag of 10 + 300 bytes, then the format's marker.
    std::vector<uint8_t> tagged(310, 0);
    // ID3v2 sizes carry seven bits a byte and leave out the 10-byte header: 2 * 128 + 44 = 300, so
    // the tag takes up 310 bytes.
    const uint8_t header[10] = {'I', 'D', '3', 4, 0, 0, 0, 0, 2, 44};
    std::copy(header, header + 10, tagged.begin());
    std::vector<uint8_t> body = counting_bytes(700);
    tagged.insert(tagged.end(), body.begin(), body.end());
    TempFile t(tagged, ".bin");
    ASSERT_EQ(host_open_input_file(&ctx, t.path.c_str()), 0);
    // All that follows the tag; had the tag been offered, the marker would not come first.
    EXPECT_EQ(fake.last_probe_size, 700);
    EXPECT_EQ(std::memcmp(fake.probe_head, "FAKE", 4), 0);
    host_close_input_file(ctx);

    EXPECT_EQ(host_id3v2_size(tagged.data(), 10), 310);
    tagged[5] = 0x10; // footer present
    // A footer adds another 10 bytes.
    EXPECT_EQ(host_id3v2_size(tagged.data(), 10), 320);
    // Sync-safe bytes have their top bit clear, so this is not taken for a tag and the size is 0.
    tagged[8] = 0x80; // not a sync-safe size
    EXPECT_EQ(host_id3v2_size(tagged.data(), 10), 0);
}

TEST_F(Host, OpenFailures)
{
    // Starts as a non-null value that must not be used, to show that a failed open sets it to
    // null.
    AVFormatContext *ctx = reinterpret_cast<AVFormatContext *>(1);
    EXPECT_EQ(host_open_input_file(&ctx, "/nonexistent/file"), HOST_ERROR_NOT_FOUND);
    EXPECT_EQ(ctx, nullptr);

    TempFile unknown(counting_bytes(3000, "NOPE"), ".bin");
    EXPECT_EQ(host_open_input_file(&ctx, unknown.path.c_str()), HOST_ERROR_UNKNOWN_FORMAT);
    // No format was chosen, so there is nothing to close.
    EXPECT_EQ(fake.closes, 0);

    TempFile empty(std::vector<uint8_t>{}, ".bin");
    EXPECT_EQ(host_open_input_file(&ctx, empty.path.c_str()), HOST_ERROR_UNKNOWN_FORMAT);

    // A failed read_header is followed by exactly one read_close, and its code is passed on.
    TempFile good(counting_bytes(3000), ".bin");
    fake.header_result = -1;
    EXPECT_EQ(host_open_input_file(&ctx, good.path.c_str()), -1);
    EXPECT_EQ(fake.closes, 1);
    EXPECT_EQ(ctx, nullptr);
}

TEST_F(Host, PacketsAndEndOfStreamAndBufferReuse)
{
    TempFile f(counting_bytes(3000), ".bin");
    AVFormatContext *ctx = nullptr;
    ASSERT_EQ(host_open_input_file(&ctx, f.path.c_str()), 0);
    ASSERT_EQ(ctx->nb_streams, 1);
    EXPECT_EQ(ctx->streams[0]->index, 0);
    EXPECT_EQ(ctx->streams[0]->time_base.num, 1);
    EXPECT_EQ(ctx->streams[0]->time_base.den, 100000);
    AVPacket pkt{};
    std::vector<int> sizes;
    int n;
    while ((n = host_read_packet(ctx, &pkt)) > 0)
        sizes.push_back(n);
    EXPECT_EQ(n, HOST_ERROR_EOF);
    // The end has to differ from the codes the fake callbacks return for errors: -1, -5 and -12.
    EXPECT_NE(HOST_ERROR_EOF, -1);
    EXPECT_NE(HOST_ERROR_EOF, -5);
    EXPECT_NE(HOST_ERROR_EOF, -12);
    EXPECT_EQ(sizes, (std::vector<int>{100, 200, 300}));
    // The packet still has the buffer of the last 300-byte read, so 250 bytes fit and the pointer
    // must stay the same.
    uint8_t *data = pkt.data;
    ASSERT_EQ(host_new_packet(&pkt, 250), 0); // fits: no new allocation
    EXPECT_EQ(pkt.data, data);
    EXPECT_EQ(pkt.size, 250);
    host_free_packet(&pkt);
    EXPECT_EQ(pkt.data, nullptr);
    host_close_input_file(ctx);
    EXPECT_EQ(fake.closes, 1);
}

TEST_F(Host, ByteIoAcrossBufferBoundaries)
{
    const int total = 600000;
    std::vector<uint8_t> bytes = counting_bytes(total);
    TempFile f(bytes, ".bin");
    ByteIOContext pb;
    ASSERT_EQ(host_io_open(&pb, f.path.c_str()), 0);
    EXPECT_EQ(host_handle_size(host_io_handle(&pb)), total);
    // Reads of awkward sizes straddle every internal buffer boundary, and some bypass the buffer.
    const int b = pb.buffer_size;
    std::vector<uint8_t> got;
    std::vector<unsigned char> buf(static_cast<size_t>(total));
    // The sizes lie around the buffer size b, one below, equal and one above, so reads start at
    // shifting places in the buffer. The last asks for more than is left and gets the rest.
    for (int size : {1, 7, b - 1, b, b + 1, 2 * b, 3, b - 9, 5000, 2 * b - 1, total}) {
        int n = host_io_read(&pb, buf.data(), size);
        ASSERT_GE(n, 0);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        EXPECT_EQ(host_io_tell(&pb), static_cast<int64_t>(got.size()));
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(total));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
    EXPECT_EQ(host_io_read(&pb, buf.data(), 10), 0); // at the end

    struct Seek {
        int64_t offset;
        int whence;
        int64_t result;
    };
    // The rows build on each other: after the seek to 100 and a read of one byte the position is
    // 101, so 50 further on is 151. Negative targets and an unknown whence give -1.
    for (Seek s : {Seek{100, SEEK_SET, 100}, Seek{50, SEEK_CUR, 151}, Seek{-10, SEEK_END, total - 10},
                   // the read after each successful seek moves one byte on
                   Seek{-1, SEEK_SET, -1}, Seek{-total - 1, SEEK_END, -1}, Seek{0, 7, -1},
                   Seek{total + 100, SEEK_SET, total + 100}, Seek{b, SEEK_SET, b}, Seek{b - 1, SEEK_SET, b - 1}}) {
        int64_t r = host_io_seek(&pb, s.offset, s.whence);
        EXPECT_EQ(r, s.result) << s.offset << " " << s.whence;
        // A seek past the end succeeds, but there is no byte to compare there.
        if (r >= 0 && r < total) {
            EXPECT_EQ(host_io_tell(&pb), r);
            unsigned char byte;
            ASSERT_EQ(host_io_read(&pb, &byte, 1), 1);
            EXPECT_EQ(byte, bytes[static_cast<size_t>(r)]);
        }
    }
    EXPECT_EQ(host_io_release(&pb), 0);
    // Closing after a release must still work, as the next call shows.
    EXPECT_EQ(host_io_read(&pb, buf.data(), 10), 0); // released: no more reads
    host_io_close(&pb);
}

TEST_F(Host, CodecOpenDecodeCloseWithCapacity)
{
    AVCodecContext ctx{};
    ASSERT_EQ(host_codec_open(&ctx, &fake_codec), 0);
    EXPECT_NE(ctx.priv_data, nullptr);
    EXPECT_NE(ctx.coded_frame, nullptr);
    uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8] = {};
    // Four bytes of room for eight bytes of input: the codec's error has to come through.
    int out_size = 4; // capacity on entry
    EXPECT_LT(host_codec_decode_audio(&ctx, out, &out_size, in, 8), 0);
    out_size = 8;
    EXPECT_EQ(host_codec_decode_audio(&ctx, out, &out_size, in, 8), 8);
    EXPECT_EQ(out_size, 8);
    EXPECT_EQ(std::memcmp(in, out, 8), 0);
    // Both pointers must be null afterwards, so that nothing can use the freed memory through the
    // context.
    EXPECT_EQ(host_codec_close(&ctx), 0); // frees the coded frame and private record
    EXPECT_EQ(ctx.coded_frame, nullptr);
    EXPECT_EQ(ctx.priv_data, nullptr);
}

} // namespace
