// mediaconv: loads the plugins, then inspects and converts files through the framework.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/convert.h"
#include "app/info.h"
#include "app/output_file.h"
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

// SIGINT, SIGTERM and SIGHUP end the run on a thread of their own, which removes every
// partial output first; a closed pipe shows up as a failed write instead of a signal.
void handle_signals()
{
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // every later thread inherits it
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        remove_partial_outputs();
        const char line[] = "\r\033[Kmediaconv: interrupted\n";
        // The escape clears a progress bar; a file or pipe gets the message alone.
        const char *text = isatty(STDERR_FILENO) ? line : line + 4;
        ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
        (void)ignored;
        _exit(128 + sig);
    }).detach();
}

} // namespace

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    handle_signals();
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
    double start = 0, end = 0, duration = 0;
    bool force = false, no_tags = false;
    int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    convert->add_option("files", inputs, "input files")->required();
    CLI::Option *o = convert->add_option("-o,--output", output, "output file, - for standard output");
    CLI::Option *d = convert->add_option("-d,--dir", out_dir, "output folder for several files");
    o->excludes(d);
    CLI::Option *start_opt = convert->add_option("--start", start, "start at this many seconds")->check(CLI::NonNegativeNumber);
    CLI::Option *end_opt = convert->add_option("--end", end, "end at this many seconds")->check(CLI::NonNegativeNumber);
    CLI::Option *duration_opt =
        convert->add_option("--duration", duration, "write this many seconds")->check(CLI::NonNegativeNumber);
    end_opt->excludes(duration_opt);
    convert->add_flag("-f,--force", force, "replace an existing output file");
    convert->add_flag("--no-tags", no_tags, "leave the tags out of WAV and AIFF");
    convert->add_option("-j,--jobs", jobs, "files converted at once")->check(CLI::PositiveNumber);
    convert->add_option("--format", format, "wav, aiff or raw")->check(CLI::IsMember(container_names()));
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
    if (*end_opt)
        options.end = end;
    if (*duration_opt)
        options.duration = duration;
    options.force = force;
    options.tags = !no_tags;
    options.progress = !quiet && isatty(STDERR_FILENO);
    if (o->count() == 0 && d->count() == 0) {
        std::fprintf(stderr, "mediaconv: convert needs -o OUT or -d DIR\n");
        return EXIT_USAGE;
    }
    if (d->count() > 0) {
        if (options.start || options.end || options.duration) {
            std::fprintf(stderr, "mediaconv: --start, --end and --duration go with -o, not -d\n");
            return EXIT_USAGE;
        }
        return convert_batch(inputs, out_dir, jobs, options);
    }
    if (inputs.size() != 1) {
        std::fprintf(stderr, "mediaconv: -o takes one input file; use -d DIR for several\n");
        return EXIT_USAGE;
    }
    if (output.empty()) {
        std::fprintf(stderr, "mediaconv: -o needs a file name, or - for standard output\n");
        return EXIT_USAGE;
    }
    if (names_own_stdout(output))
        output = "-";
    if (output == "-")
        options.stdout_fd = claim_stdout();
    return convert_file(inputs[0], output, options);
}
