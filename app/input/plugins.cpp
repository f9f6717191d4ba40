/*
 * Finds the folder of plugin modules, loads the .plg files in it and runs their entry points, and
 * lists the formats and codecs the framework knows. A module that fails is noted with its reason
 * and the rest are still tried. The two lists come from the framework's own tables, not from the
 * load result, so what a module registers in its entry point shows up after load_plugins has run.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "host/avcodec.h"
#include "host/avformat.h"
#include "host/plugin.h"
#include "input/input.h"

namespace fs = std::filesystem;

namespace {

fs::path executable_dir()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

} // namespace

std::string default_plugin_dir()
{
    fs::path bin = executable_dir();
    std::error_code ec;
    fs::path build_tree = bin / ".." / "plugins";
    if (fs::is_directory(build_tree, ec))
        return fs::weakly_canonical(build_tree, ec).string();
    return fs::weakly_canonical(bin / ".." / MEDIACONV_LIBDIR / "mediaconv" / "plugins", ec).string();
}

PluginLoad load_plugins(const std::string &dir)
{
    PluginLoad result;
    std::error_code ec;
    std::vector<fs::path> modules;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".plg")
            modules.push_back(it->path());
    // An error part way through the listing ends the loop too, and then none of the modules
    // already found is loaded.
    if (ec) {
        result.failures.push_back(dir + ": " + ec.message());
        return result;
    }
    // A directory is listed in no fixed order; sorting gives the same load order on each run.
    std::sort(modules.begin(), modules.end());
    for (const fs::path &module : modules) {
        // Modules stay loaded: the framework keeps pointers into them until the process ends.
        void *handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            result.failures.push_back(module.string() + ": " + dlerror());
            continue;
        }
        auto open = reinterpret_cast<HostPluginOpen>(dlsym(handle, HOST_PLUGIN_ENTRY));
        if (!open) {
            result.failures.push_back(module.string() + ": no " HOST_PLUGIN_ENTRY);
            // Its entry point has not run, so it can be unloaded; one whose entry point ran and
            // failed stays loaded.
            dlclose(handle);
            continue;
        }
        HostPluginFunction function = nullptr;
        if (open(&function) != 0) {
            result.failures.push_back(module.string() + ": " HOST_PLUGIN_ENTRY " failed");
            continue;
        }
        result.loaded.push_back(module.string());
    }
    return result;
}

std::vector<Registered> registered_formats()
{
    std::vector<Registered> out;
    for (int i = 0; i < host_input_format_count(); i++) {
        const AVInputFormat *f = host_input_format_at(i);
        out.push_back({f->name, f->long_name ? f->long_name : "", 0});
    }
    return out;
}

std::vector<Registered> registered_codecs()
{
    std::vector<Registered> out;
    for (int i = 0; i < host_codec_count(); i++) {
        const AVCodec *c = host_codec_at(i);
        out.push_back({c->name, c->type == CODEC_TYPE_AUDIO ? "audio" : "other", c->id});
    }
    return out;
}
