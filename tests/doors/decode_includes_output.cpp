// decode hands PCM to a sink: it does not know the output stage.
#include "output/output.h"
