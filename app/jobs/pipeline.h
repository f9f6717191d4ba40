// One job from its input to its outputs: open the input, plan, open the sinks, decode, commit.
#pragma once

#include "jobs/jobs.h"

// Runs job with workers workers for its segments; reports nothing itself.
Outcome run_job(const Job &job, const ConvertSettings &settings, int workers);
