// What a batch is made of: folders walked, file lists read, shards, and the outputs' names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>

#include "album.h"
#include "common/text.h"
#include "jobs/jobs.h"
#include "names.h"

namespace fs = std::filesystem;

namespace {


bool is_flac_name(const std::string &name)
{
    if (name.size() < 5)
        return false;
    std::string ext = name.substr(name.size() - 5);
    for (char &c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".flac";
}

BatchInput failed_input(const std::string &path, const std::string &relative, const std::string &message)
{
    return {path, relative, Failure{ErrorClass::open, message, Shortage::none, std::nullopt}};
}

// Every *.flac under dir: symlinked files taken, symlinked folders not followed (so no loops).
// What the walk finds in a *.flac's place that is no file, and a folder it cannot enter, fail
// as inputs would, so that nothing is passed over without a word.
void walk(const std::string &dir, const std::string &relative, std::vector<BatchInput> &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        out.push_back(failed_input(dir, relative, std::string("cannot read the folder: ") + std::strerror(errno)));
        return;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        const std::string path = dir + "/" + n, rel = relative.empty() ? n : relative + "/" + n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            if (errno == EACCES) { // listed, but not to be entered: none of it can be read
                out.push_back(failed_input(dir, relative, std::string("cannot enter the folder: ") + std::strerror(errno)));
                return;
            }
            continue; // gone meanwhile
        }
        if (S_ISDIR(st.st_mode)) {
            walk(path, rel, out);
            continue;
        }
        if (!is_flac_name(n))
            continue;
        if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) {
            if (errno == ELOOP)
                out.push_back(failed_input(path, rel, "is a symlink loop"));
            else
                out.push_back({path, rel, std::nullopt}); // dangling: it fails as "not found", as a list's would
            continue;
        }
        if (S_ISFIFO(st.st_mode))
            out.push_back(failed_input(path, rel, "is a FIFO, not a file"));
        else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            out.push_back(failed_input(path, rel, "is a device, not a file"));
        else if (S_ISREG(st.st_mode))
            out.push_back({path, rel, std::nullopt});
    }
}

// The names a list gives: one a line (a CR before the newline dropped), or NUL-separated.
bool read_list(const std::string &from, bool null_separated, std::vector<std::string> &names, std::string &reason)
{
    std::string text;
    if (from == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(from, std::ios::binary);
        if (!in) {
            reason = shown(from) + ": " + std::strerror(errno);
            return false;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const char sep = null_separated ? '\0' : '\n';
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); i++) {
        if (i < text.size() && text[i] != sep)
            continue;
        std::string name = text.substr(start, i - start);
        if (!null_separated && !name.empty() && name.back() == '\r')
            name.pop_back();
        if (!name.empty())
            names.push_back(name);
        start = i + 1;
    }
    return true;
}

} // namespace

uint64_t fnv1a64(const std::string &bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

int gather_inputs(const BatchRequest &r, std::vector<BatchInput> &out, std::string &reason)
{
    std::vector<std::string> named = r.inputs;
    if (!r.files_from.empty() && !read_list(r.files_from, r.null_separated, named, reason))
        return 1;
    for (const std::string &name : named) {
        struct stat st;
        // A folder named is followed when it is a symlink, as find -H does.
        if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (!r.recursive) {
                reason = shown(name) + " is a folder: give -r to convert the FLAC files in it";
                return EXIT_USAGE;
            }
            std::string dir = name;
            while (dir.size() > 1 && dir.back() == '/')
                dir.pop_back();
            walk(dir, "", out);
            continue;
        }
        out.push_back({name, name, std::nullopt});
    }
    if (r.shard) {
        const uint64_t k = r.shard->first, n = r.shard->second;
        const bool by_folder = r.shard_by_folder;
        std::erase_if(out, [k, n, by_folder](const BatchInput &in) {
            return fnv1a64(by_folder ? folder_of_relative(in.relative) : in.relative) % n != k;
        });
    }
    return 0;
}

std::string folder_of_relative(const std::string &relative)
{
    const size_t slash = relative.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : relative.substr(0, slash);
}

bool batch_jobs(const std::vector<BatchInput> &inputs, const std::string &dir, const BatchRequest &request,
                const ConvertSettings &settings, std::vector<Job> &jobs, std::string &reason)
{
    if (!make_folders(dir, reason))
        return false;
    const char *extension = container_extension(container_for(settings.format, OutputTarget::file("")));
    std::map<std::string, std::string> claimed;
    for (const BatchInput &in : inputs) {
        std::string name;
        if (!request.name.empty()) {
            // Fields from the file's tags; a file that cannot be opened fails when it is run.
            // Only a regular file is read twice: a stream is read once, by its job.
            InputFile open;
            Failure ignored;
            Tags t;
            struct stat is;
            if (stat(in.path.c_str(), &is) == 0 && S_ISREG(is.st_mode) && open.open(in.path, ignored))
                t = open.tags();
            char number[8];
            std::snprintf(number, sizeof number, "%02d", t.track);
            NameFields f{number, t.title, t.artist, t.album, t.year ? std::to_string(t.year) : "", t.genre, stem_of(in.path)};
            name = apply_template(request.name, f, extension);
        } else {
            const std::string folder = fs::path(in.relative).parent_path().string();
            // Folders mirrored only under a walk: a path as listed keeps to the folder given.
            const bool mirrored = in.relative != in.path;
            name = (mirrored && !folder.empty() ? folder + "/" : "") + stem_of(in.path) + "." + extension;
        }
        const std::string out = (fs::path(dir) / name).string();
        std::string unmade;
        if (name.find('/') != std::string::npos) // the folders mirrored, or those the template makes
            make_folders(fs::path(out).parent_path().string(), unmade);
        auto [it, fresh] = claimed.emplace(out, in.path);
        Job job;
        job.inputs = {in.path};
        job.output = OutputTarget::file(out);
        job.refusal = in.error;
        if (!in.error && !unmade.empty())
            job.refusal = Failure{ErrorClass::output, unmade, Shortage::none, std::nullopt};
        job.skip_complete = request.skip_existing;
        if (!fresh && !in.error)
            job.refusal = Failure{ErrorClass::output, "its output " + shown(out) + " is also that of " + shown(it->second),
                                  Shortage::none, std::nullopt};
        jobs.push_back(std::move(job));
    }
    return true;
}

std::vector<Job> test_jobs(const std::vector<BatchInput> &inputs)
{
    std::vector<Job> jobs;
    for (const BatchInput &in : inputs) {
        Job job;
        job.inputs = {in.path};
        job.refusal = in.error;
        jobs.push_back(std::move(job));
    }
    return jobs;
}

void remove_stale_temporaries(const std::vector<Job> &jobs)
{
    std::set<std::string> folders;
    for (const Job &j : jobs) {
        if (j.output.kind == OutputTarget::Kind::file)
            folders.insert(fs::path(j.output.path).parent_path().string());
        if (j.album && !j.album->dir.empty())
            folders.insert(j.album->dir);
    }
    for (const std::string &folder : folders) {
        DIR *d = opendir(folder.empty() ? "." : folder.c_str());
        if (!d)
            continue;
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (!n.starts_with(".mediaconv-") || n.size() != 17)
                continue;
            const std::string path = (folder.empty() ? "." : folder) + "/" + n;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0)
                continue;
            struct stat st;
            // A running writer holds its lock from the moment it makes the file (it makes another
            // when it finds it taken before its lock) until the rename: only what nobody holds goes.
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0)
                ::unlink(path.c_str());
            ::close(fd);
        }
        closedir(d);
    }
}
