// The module as a host sees it: one export, two records, and the pass-through codec.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "codec/flac_codec.h"
#include "demux/flac_demux.h"
#include "host/plugin.h"
#include "ids/codec_id.h"
#include "tests/support.h"

namespace {

// Loads the built module into this process, calls its one entry point and checks the demuxer and
// codec records that appear in the host's registry. The other tests list the module's dynamic
// symbols, call the codec functions directly, and open, run and close the codec through the host.
// The registry belongs to the process, so the count of 0 before the entry call holds only if
// nothing has registered there yet.
TEST(Plugin, OpenRegistersDemuxerThenCodecAndHandsBackANoOp)
{
    // RTLD_NOW resolves every symbol during the load, so a missing one fails here with dlerror's
    // text and not at a later call.
    void *handle = dlopen(FLACDEC_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto open = reinterpret_cast<HostPluginOpen>(dlsym(handle, HOST_PLUGIN_ENTRY));
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(host_input_format_count(), 0); // loading ran nothing
    HostPluginFunction fn = nullptr;
    ASSERT_EQ(open(&fn), 0);
    ASSERT_NE(fn, nullptr);
    // The function handed back must accept a null context as well as a zeroed one; the codec
    // record uses the same function for close.
    AVCodecContext any{};
    EXPECT_EQ(fn(nullptr), 0);
    EXPECT_EQ(fn(&any), 0);

    ASSERT_EQ(host_input_format_count(), 1);
    const AVInputFormat *f = host_input_format_at(0);
    EXPECT_STREQ(f->name, "flac_decore");
    EXPECT_STREQ(f->long_name, "flac decore format");
    EXPECT_EQ(f->priv_data_size, static_cast<int>(sizeof(FlacDemuxContext)));
    EXPECT_EQ(f->flags, 0);
    EXPECT_EQ(f->extensions, nullptr);
    // The casts to void * give six different callback types one element type, which the braced
    // list needs.
    for (auto cb : {(void *)f->read_probe, (void *)f->read_header, (void *)f->read_packet, (void *)f->read_close,
                    (void *)f->read_seek, (void *)f->read_timestamp})
        EXPECT_NE(cb, nullptr);

    ASSERT_EQ(host_codec_count(), 1);
    const AVCodec *c = host_codec_at(0);
    EXPECT_STREQ(c->name, "flac");
    EXPECT_EQ(c->type, CODEC_TYPE_AUDIO);
    EXPECT_EQ(c->id, 0xA0464C44u);
    EXPECT_EQ(c->priv_data_size, 0);
    EXPECT_EQ(c->encode, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(c->close), reinterpret_cast<void *>(fn));
    EXPECT_EQ(host_find_decoder(0xA0464C44u), c);

    // A second call registers nothing new.
    ASSERT_EQ(open(&fn), 0);
    EXPECT_EQ(host_input_format_count(), 1);
    EXPECT_EQ(host_codec_count(), 1);
}

TEST(Plugin, ModuleDefinesOnlyPluginOpen)
{
    CommandResult r = run_command(std::string("nm -D --defined-only ") + FLACDEC_PLUGIN_PATH);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> names;
    // nm prints address, type and name for a defined symbol, so three reads take one line.
    // Undefined symbols have no address and would shift the fields; --defined-only keeps them out.
    for (std::string addr, type, name; lines >> addr >> type >> name;)
        names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"plugin_open"});
    EXPECT_NE(std::string(FLACDEC_PLUGIN_PATH).find("/flacdec_plugin.plg"), std::string::npos);
}

TEST(Codec, InitSetsFrameSizeBlockAlignAndKeyFrame)
{
    for (int channels : {1, 2, 6, 8}) {
        AVCodecContext ctx{};
        ctx.channels = channels;
        ASSERT_EQ(flac_codec_init(&ctx), 0);
        EXPECT_EQ(ctx.frame_size, 4608);
        EXPECT_EQ(ctx.block_align, 2 * channels); // 8-bit stereo too: the width is not consulted
        ASSERT_NE(ctx.coded_frame, nullptr);
        EXPECT_EQ(ctx.coded_frame->key_frame, 1);
        // No close is called here, so the frame that init allocated is freed by hand.
        host_free_frame(ctx.coded_frame);
    }
}

TEST(Codec, DecodeCopiesWithinCapacityOnly)
{
    std::vector<uint8_t> in(16384);
    // 31 is odd, so the bytes run through all 256 values before repeating, and a copy shifted by a
    // few bytes would not compare equal.
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<uint8_t>(i * 31);
    std::vector<uint8_t> out(16384, 0xEE);
    // Goes in as the capacity of the output and comes back as the bytes written.
    int out_size = 16384;
    EXPECT_EQ(flac_codec_decode(nullptr, out.data(), &out_size, in.data(), 16384), 16384);
    EXPECT_EQ(out_size, 16384);
    EXPECT_EQ(out, in);

    out_size = 16384;
    EXPECT_EQ(flac_codec_decode(nullptr, out.data(), &out_size, in.data(), 0), 0);
    EXPECT_EQ(out_size, 0);

    std::vector<uint8_t> small(100, 0xEE);
    // One byte less than the input: the call must refuse, not cut the copy to 100.
    out_size = 100;
    EXPECT_LT(flac_codec_decode(nullptr, small.data(), &out_size, in.data(), 101), 0);
    EXPECT_EQ(small, std::vector<uint8_t>(100, 0xEE)); // nothing written
    EXPECT_EQ(flac_codec_close(nullptr), 0);
}

TEST(Codec, FrameworkFindsItForTheStreamIdentifier)
{
    load_built_plugin();
    AVCodecContext ctx{};
    ctx.codec_id = CODEC_ID_FLAC_DECORE;
    ctx.channels = 2;
    AVCodec *codec = host_find_decoder(ctx.codec_id);
    ASSERT_NE(codec, nullptr);
    ASSERT_EQ(host_codec_open(&ctx, codec), 0);
    uint8_t in[6] = {1, 2, 3, 4, 5, 6}, out[6] = {};
    int out_size = 6;
    EXPECT_EQ(host_codec_decode_audio(&ctx, out, &out_size, in, 6), 6);
    EXPECT_EQ(std::memcmp(in, out, 6), 0);
    EXPECT_EQ(host_codec_close(&ctx), 0);
    EXPECT_EQ(ctx.coded_frame, nullptr);
}

} // namespace
