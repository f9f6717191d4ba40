// cli reaches the other stages through jobs only.
#include "output/output.h"
