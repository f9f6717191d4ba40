// cli does not stand on decode.
#include "decode/decode.h"
