// A source of jobs may include the doors of what it stands on.
#include "decode/decode.h"
#include "input/input.h"
#include "output/output.h"
#include "jobs/jobs.h"
