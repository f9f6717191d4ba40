// The reason a user reads for a framework code from opening or reading an input.
#pragma once

#include <string>

std::string open_error_reason(int code);
