// One job from its input to its output: open the input, plan, open the output, decode, commit.
#pragma once

#include "input/input.h"
#include "jobs/jobs.h"

// Runs job with workers workers for its segments; reports nothing itself.
Outcome run_job(const Job &job, const ConvertSettings &settings, int workers);

// The input, open with its codec bound, and what the host knows of it besides.
struct OpenInput {
    InputSource source;
    InputFile file;
    Metadata metadata;
};

// Opens name for decoding: false with a reason when it cannot be decoded or judged.
bool open_input(const std::string &name, OpenInput &in, std::string &reason);
