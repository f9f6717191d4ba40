// The failure a user reads for a framework code from opening or reading an input, classified
// where it arises.
#pragma once

#include <string>

#include "common/verdict.h"

std::string open_error_reason(int code);
// Sets why from a framework code; returns false.
bool open_failure(int code, Failure &why);
// Sets why from errno error, its words after prefix; returns false.
bool system_failure(int error, Failure &why, const std::string &prefix = "");
