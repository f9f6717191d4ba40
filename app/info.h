// mediaconv info: what the framework knows of each file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Prints each file's description (text or one JSON array); returns the exit code.
int run_info(const std::vector<std::string> &files, bool json, std::FILE *out);
