// Text from files and their names, made safe to print on a terminal.
#pragma once

#include <string>

// Control characters (C0, DEL and the C1 range, which terminals take as escape sequences)
// written as \xNN; everything else unchanged.
std::string shown(const std::string &text);
