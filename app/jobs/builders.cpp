/*
 * Makes the job of a single conversion, and finds jobs or reports that would write over a file the
 * run reads. Files are compared by device and inode, so a hard link, a symlink or another spelling
 * of a path still matches. Both checks gather the inputs' identities into one map, look their
 * targets up in it, and return the message to show, empty when nothing clashes. They only query
 * the file system, so they protect an input only if called before its output is opened for
 * writing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "album.h"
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
    // Anything but a regular file gives no identity, and neither does a name that does not exist
    // yet, so neither can match an input.
    if ((fd >= 0 ? fstat(fd, &st) : stat(name.c_str(), &st)) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

} // namespace

namespace {

// Every input of the jobs by what it is (a cue sheet read is one), with its name in messages.
std::map<Identity, std::string> inputs_of(const std::vector<Job> &jobs)
{
    std::map<Identity, std::string> inputs;
    for (const Job &j : jobs) {
        // With "< a.flac" the name does not lead to the file, so the descriptor is asked. A file
        // given twice keeps its first name, as emplace does not replace.
        for (const std::string &in : j.inputs)
            if (auto id = identity(in, names_own_stdin(in) ? STDIN_FILENO : -1))
                inputs.emplace(*id, names_own_stdin(in) ? "standard input (" + shown(in) + ")" : shown(in));
        // A null sheet is the one stored in an input, which the loop above has already added.
        if (j.album && j.album->sheet && !names_own_stdin(j.album->sheet_name))
            if (auto id = identity(j.album->sheet_name, -1))
                inputs.emplace(*id, shown(j.album->sheet_name));
    }
    return inputs;
}

// The path a name will have, whether or not it exists yet.
std::string final_path(const std::string &name)
{
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(name, ec);
    return ec ? name : p.string();
}

} // namespace

std::string report_clash(const std::vector<Job> &jobs, const std::string &report, const std::string &log)
{
    if (report == "-")
        return "";
    const std::map<Identity, std::string> inputs = inputs_of(jobs);
    if (auto id = identity(report, -1)) {
        auto it = inputs.find(*id);
        if (it != inputs.end())
            return "the report " + shown(report) + " is the input " + it->second + ": it would be overwritten";
        if (!log.empty() && identity(log, -1) == id)
            return "the report " + shown(report) + " is the log " + shown(log) + ": it would be written into";
    }
    // An output not made yet has no inode to compare, so here the resolved paths are.
    const std::string where = final_path(report);
    for (const Job &j : jobs)
        if (j.output.kind == OutputTarget::Kind::file && final_path(j.output.path) == where)
            return "the report " + shown(report) + " is also an output";
    return "";
}

std::string find_clash(const std::vector<Job> &jobs, int stdout_fd)
{
    const std::map<Identity, std::string> inputs = inputs_of(jobs);
    for (const Job &j : jobs) {
        std::optional<Identity> out;
        // A shell's "> a.flac" leaves no path to look at, so standard output is identified by its
        // descriptor.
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

