// Option values as sentences say them: seconds as a plain decimal number, workers as a whole
// number. Hexadecimal, exponents, nan and inf are refused alike.
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "commands.h"

std::string seconds_value(const std::string &text, double &out)
{
    static const std::regex decimal("[0-9]+(\\.[0-9]*)?|\\.[0-9]+");
    if (!std::regex_match(text, decimal))
        return "takes seconds as a decimal number, 0 or more (such as 90 or 1.5), not '" + text + "'";
    out = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(out) || out > 1e12)
        return "takes seconds as a decimal number, 0 or more, and " + text + " is too large";
    return "";
}

std::string jobs_value(const std::string &text, int &out)
{
    static const std::regex whole("[0-9]+");
    if (!std::regex_match(text, whole))
        return "takes a whole number from 1, not '" + text + "'";
    size_t digits = text.find_first_not_of('0');
    if (digits == std::string::npos)
        return "takes a whole number from 1, not 0";
    // Past nine digits it is more than any machine has: the cap that follows applies.
    out = text.size() - digits > 9 ? INT_MAX : std::atoi(text.c_str() + digits);
    return "";
}

int online_cores()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}
