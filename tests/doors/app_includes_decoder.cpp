// No app source reaches the plugin's decoder.
#include "decoder/flac_decoder.h"
