// The codec does not know the demuxer.
#include "demux/flac_demux.h"
