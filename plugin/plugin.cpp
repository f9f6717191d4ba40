// The module's only export and the two records it registers.
#include "codec/flac_codec.h"
#include "demux/flac_demux.h"
#include "host/plugin.h"
#include "ids/codec_id.h"

namespace {

AVInputFormat flac_decore_demuxer = {
    .name = "flac_decore",
    .long_name = "flac decore format",
    .priv_data_size = sizeof(FlacDemuxContext),
    .read_probe = flac_probe,
    .read_header = flac_read_header,
    .read_packet = flac_read_packet,
    .read_close = flac_read_close,
    .read_seek = flac_read_seek,
    .read_timestamp = flac_read_timestamp,
    .flags = 0,             // the framework opens the file and hands over its byte context
    .extensions = nullptr,  // the probe alone recognises FLAC
    .value = 0,
    .read_play = nullptr,
    .read_pause = nullptr,
    .codec_tag = nullptr,
    .next = nullptr,
};

AVCodec flac_codec = {
    .name = "flac",
    .type = CODEC_TYPE_AUDIO,
    .id = CODEC_ID_FLAC_DECORE,
    .priv_data_size = 0,
    .init = flac_codec_init,
    .encode = nullptr,
    .close = flac_codec_close,
    .decode = flac_codec_decode,
    .capabilities = 0,
    .flush = nullptr,
    .supported_samplerates = nullptr,
    .reserved = nullptr,
    .next = nullptr,
};

} // namespace

extern "C" __attribute__((visibility("default"))) int plugin_open(HostPluginFunction *function)
{
    *function = flac_codec_close;
    host_register_input_format(&flac_decore_demuxer);
    register_avcodec(&flac_codec);
    return 0;
}
