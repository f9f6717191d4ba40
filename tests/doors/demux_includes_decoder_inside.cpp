// The demuxer sees the decoder's door, not tag import.
#include "tag_import.h"
