// One job from its input to its output: open the input, plan, open the output, decode, commit.
#pragma once

#include "jobs/jobs.h"

// Runs job with workers workers for its segments; reports nothing itself.
Outcome run_job(const Job &job, const ConvertSettings &settings, int workers);
