// A source of cli may include the door of jobs, and what is common to every stage.
#include "jobs/jobs.h"
#include "common/text.h"
