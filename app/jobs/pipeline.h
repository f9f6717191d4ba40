// One job from its input to its outputs: open the input, plan, open the sinks, decode, commit.
#pragma once

#include "jobs/jobs.h"

// The gains each pair of a job's plan is tagged with, in the plan's order; unset: none.
using PlanGains = std::vector<std::optional<GainValues>>;

// Runs job with workers workers for its segments, its outputs tagged with gains (null: none);
// reports nothing itself.
Outcome run_job(const Job &job, const ConvertSettings &settings, int workers, const PlanGains *gains = nullptr);
