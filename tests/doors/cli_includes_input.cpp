// cli reaches the other stages through jobs only.
#include "input/input.h"
