#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "common/text.h"
#include "input/input.h"

#include "jobs/jobs.h"

namespace fs = std::filesystem;

Job convert_job(const std::string &input, const std::string &output)
{
    Job job;
    job.inputs = {input};
    job.output = OutputTarget::named(output);
    return job;
}

namespace {

using Identity = std::pair<dev_t, ino_t>;

// The regular file a name ends at (symlinks followed), or at descriptor fd when fd >= 0.
std::optional<Identity> identity(const std::string &name, int fd)
{
    struct stat st;
    if ((fd >= 0 ? fstat(fd, &st) : stat(name.c_str(), &st)) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

} // namespace

std::string find_clash(const std::vector<Job> &jobs, int stdout_fd)
{
    std::map<Identity, std::string> inputs;
    for (const Job &j : jobs)
        for (const std::string &in : j.inputs)
            if (auto id = identity(in, names_own_stdin(in) ? STDIN_FILENO : -1))
                inputs.emplace(*id, names_own_stdin(in) ? "standard input (" + shown(in) + ")" : shown(in));
    for (const Job &j : jobs) {
        std::optional<Identity> out;
        if (j.output.kind == OutputTarget::Kind::file)
            out = identity(j.output.path, -1);
        else if (j.output.kind == OutputTarget::Kind::standard_output)
            out = identity("", stdout_fd);
        auto it = out ? inputs.find(*out) : inputs.end();
        if (it != inputs.end()) {
            const std::string name =
                j.output.kind == OutputTarget::Kind::file ? shown(j.output.path) : "standard output";
            return "the output " + name + " is the input " + it->second + ": it would be overwritten";
        }
    }
    return "";
}

