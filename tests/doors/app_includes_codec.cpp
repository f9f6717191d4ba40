// No app source reaches the plugin's codec.
#include "codec/flac_codec.h"
