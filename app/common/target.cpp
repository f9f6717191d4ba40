/*
 * Maps an output argument to standard output, for four exact spellings, or to a file.
 */
#include "common/target.h"

OutputTarget OutputTarget::named(const std::string &argument)
{
    if (argument == "-" || argument == "/dev/stdout" || argument == "/dev/fd/1" || argument == "/proc/self/fd/1")
        return {Kind::standard_output, ""};
    return {Kind::file, argument};
}
