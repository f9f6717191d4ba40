#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "jobs/jobs.h"

namespace fs = std::filesystem;

Job convert_job(const std::string &input, const std::string &output)
{
    return {input, OutputTarget::named(output), ""};
}

bool batch_jobs(const std::vector<std::string> &inputs, const std::string &dir, const ConvertSettings &settings,
                std::vector<Job> &jobs, std::string &reason)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        reason = std::string("cannot write into it: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        reason = "not a folder";
        return false;
    }
    const char *extension = container_extension(container_for(settings.format, OutputTarget{OutputTarget::Kind::file, ""}));
    std::map<std::string, std::string> claimed;
    for (const std::string &input : inputs) {
        const std::string out = (fs::path(dir) / fs::path(input).stem()).string() + "." + extension;
        auto [it, fresh] = claimed.emplace(out, input);
        jobs.push_back({input, {OutputTarget::Kind::file, out}, ""});
        if (!fresh)
            jobs.back().refusal = "its output " + out + " is also that of " + it->second;
    }
    return true;
}

std::vector<Job> test_jobs(const std::vector<std::string> &inputs)
{
    std::vector<Job> jobs;
    for (const std::string &input : inputs)
        jobs.push_back({input, OutputTarget::none(), ""});
    return jobs;
}
