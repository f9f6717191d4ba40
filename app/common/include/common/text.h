// Text from files and their names, made safe to print, and numbers as sentences say them.
#pragma once

#include <string>

// Control characters (C0, DEL and the C1 range, which terminals take as escape sequences)
// written as \xNN; everything else unchanged.
std::string shown(const std::string &text);

// Seconds as a user would write them: up to the 10 us a timestamp counts, no trailing zeros,
// with the unit ("1.5 s").
std::string seconds_text(double seconds);

// s with its ASCII letters in upper case.
std::string upper_ascii(std::string s);

// The field name of a Vorbis comment "NAME=value" in upper case: comments compare their names
// in ASCII, any case.
std::string comment_name(const std::string &comment);
