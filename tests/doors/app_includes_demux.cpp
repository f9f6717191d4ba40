// No app source reaches the plugin: it goes through the framework.
#include "demux/flac_demux.h"
