// The identifier that binds the demuxer's stream to the plugin's own pass-through codec.
#pragma once

#include "host/avcodec.h"

// Private to this plugin: no other codec claims it.
constexpr CodecID CODEC_ID_FLAC_DECORE = 0xA0464C44u;
