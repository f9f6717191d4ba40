// mediaconv: loads the plugins, then inspects and converts files through the framework.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/convert.h"
#include "app/info.h"
#include "app/plugins.h"
#include "host/avcodec.h"
#include "host/avformat.h"
#include "platform/codepage.h"

namespace {

constexpr int EXIT_USAGE = 2;

int list_formats()
{
    std::printf("Input formats:\n");
    for (int i = 0; i < host_input_format_count(); i++) {
        const AVInputFormat *f = host_input_format_at(i);
        std::printf("  %-16s %s\n", f->name, f->long_name ? f->long_name : "");
    }
    std::printf("Codecs:\n");
    for (int i = 0; i < host_codec_count(); i++) {
        const AVCodec *c = host_codec_at(i);
        std::printf("  %-16s %-6s 0x%08x\n", c->name, c->type == CODEC_TYPE_AUDIO ? "audio" : "other", c->id);
    }
    return 0;
}

// Keeps the plugin's diagnostics off a standard output that carries data: the data gets a
// private descriptor, and whatever else is printed lands on stderr.
int claim_stdout()
{
    std::fflush(stdout);
    int data_fd = dup(STDOUT_FILENO);
    if (data_fd >= 0)
        dup2(STDERR_FILENO, STDOUT_FILENO);
    return data_fd;
}

} // namespace

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    CLI::App app{"mediaconv: inspects and converts media files through the framework's plugins"};
    app.set_version_flag("--version", std::string("mediaconv ") + MEDIACONV_VERSION);
    app.require_subcommand(1);

    std::string plugin_dir;
    std::string codepage;
    bool quiet = false;
    app.add_option("--plugins", plugin_dir, "folder of *.plg modules");
    app.add_option("--codepage", codepage, "active code page: a number such as 1252 or 65001, or an iconv name");
    app.add_flag("-q,--quiet", quiet, "no progress bar");

    CLI::App *formats = app.add_subcommand("formats", "list the registered input formats and codecs");

    CLI::App *info = app.add_subcommand("info", "describe files");
    bool json = false;
    std::vector<std::string> info_files;
    info->add_flag("--json", json, "one JSON array");
    info->add_option("files", info_files, "files")->required();

    CLI::App *convert = app.add_subcommand("convert", "decode files to WAV, AIFF or raw PCM");
    std::vector<std::string> inputs;
    std::string output, out_dir, format;
    double start = 0;
    int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    convert->add_option("files", inputs, "input files")->required();
    CLI::Option *o = convert->add_option("-o,--output", output, "output file, - for standard output");
    CLI::Option *d = convert->add_option("-d,--dir", out_dir, "output folder for several files");
    o->excludes(d);
    CLI::Option *start_opt = convert->add_option("--start", start, "start at this many seconds")->check(CLI::NonNegativeNumber);
    convert->add_option("-j,--jobs", jobs, "files converted at once")->check(CLI::PositiveNumber);
    convert->add_option("--format", format, "wav, aiff or raw")->check(CLI::IsMember({"wav", "aiff", "aif", "raw", "pcm"}));
    for (CLI::App *sub : {formats, info, convert}) {
        sub->add_option("--plugins", plugin_dir, "folder of *.plg modules");
        sub->add_option("--codepage", codepage, "active code page");
        sub->add_flag("-q,--quiet", quiet, "no progress bar");
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? 0 : EXIT_USAGE;
    }

    if (!codepage.empty() && platform_set_codepage(codepage.c_str()) != 0) {
        std::fprintf(stderr, "mediaconv: unknown code page %s\n", codepage.c_str());
        return EXIT_USAGE;
    }
    if (plugin_dir.empty())
        plugin_dir = default_plugin_dir();
    PluginLoad load = load_plugins(plugin_dir);
    for (const std::string &failure : load.failures)
        std::fprintf(stderr, "mediaconv: cannot load plugin %s\n", failure.c_str());

    if (formats->parsed())
        return list_formats();
    if (info->parsed()) {
        if (!json)
            return run_info(info_files, false, stdout);
        std::FILE *data = fdopen(claim_stdout(), "w");
        return run_info(info_files, true, data ? data : stdout);
    }

    ConvertOptions options;
    if (!format.empty())
        options.container = container_from_name(format);
    if (*start_opt)
        options.start = start;
    options.progress = !quiet && isatty(STDERR_FILENO);
    if (o->count() == 0 && d->count() == 0) {
        std::fprintf(stderr, "mediaconv: convert needs -o OUT or -d DIR\n");
        return EXIT_USAGE;
    }
    if (d->count() > 0) {
        if (options.start) {
            std::fprintf(stderr, "mediaconv: --start goes with -o, not -d\n");
            return EXIT_USAGE;
        }
        return convert_batch(inputs, out_dir, jobs, options);
    }
    if (inputs.size() != 1) {
        std::fprintf(stderr, "mediaconv: -o takes one input file; use -d DIR for several\n");
        return EXIT_USAGE;
    }
    if (output == "-")
        options.stdout_fd = claim_stdout();
    return convert_file(inputs[0], output, options);
}
