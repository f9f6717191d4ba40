// The module's only export and the two records it registers.
#include "codec/flac_codec.h"
#include "demux/flac_demux.h"
#include "host/plugin.h"

namespace {

AVInputFormat flac_decore_demuxer = {
    "flac_decore",
    "flac decore format",
    sizeof(FlacDemuxContext),
    flac_probe,
    flac_read_header,
    flac_read_packet,
    flac_read_close,
    flac_read_seek,
    flac_read_timestamp,
    0,       // flags: the framework opens the file and hands over its byte context
    nullptr, // no extensions: the probe alone recognises FLAC
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

AVCodec flac_codec = {
    "flac",
    CODEC_TYPE_AUDIO,
    CODEC_ID_FLAC_DECORE,
    0,
    flac_codec_init,
    nullptr,
    flac_codec_close,
    flac_codec_decode,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

extern "C" __attribute__((visibility("default"))) int plugin_open(HostPluginFunction *function)
{
    *function = flac_codec_close;
    host_register_input_format(&flac_decore_demuxer);
    register_avcodec(&flac_codec);
    return 0;
}
