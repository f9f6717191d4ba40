// A source of cli may include the doors of what it stands on.
#include "jobs/jobs.h"
#include "input/input.h"
#include "output/output.h"
#include "common/text.h"
