// mediaconv: loads the plugins, then inspects, converts and tests files through the framework.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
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
constexpr int JOBS_PER_CORE = 4; // beyond this, more workers only wait for each other

int list_formats(std::FILE *out)
{
    std::fprintf(out, "Input formats:\n");
    for (int i = 0; i < host_input_format_count(); i++) {
        const AVInputFormat *f = host_input_format_at(i);
        std::fprintf(out, "  %-16s %s\n", f->name, f->long_name ? f->long_name : "");
    }
    std::fprintf(out, "Codecs:\n");
    for (int i = 0; i < host_codec_count(); i++) {
        const AVCodec *c = host_codec_at(i);
        std::fprintf(out, "  %-16s %-6s 0x%08x\n", c->name, c->type == CODEC_TYPE_AUDIO ? "audio" : "other", c->id);
    }
    std::fflush(out);
    return 0;
}

// Only mediaconv's own listing, JSON or audio reaches standard output: it gets a private
// descriptor, and fd 1 points at stderr for the rest of the run, so that whatever a plugin
// prints lands there.
int claim_stdout()
{
    std::fflush(stdout);
    int data_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (data_fd >= 0)
        dup2(STDERR_FILENO, STDOUT_FILENO);
    return data_fd >= 0 ? data_fd : STDOUT_FILENO;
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
    try {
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
    } catch (const std::system_error &) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr); // no thread to clean up: the default action
    }
}

// Option values as sentences say them: seconds as a plain decimal number, workers as a whole
// number. Hexadecimal, exponents, nan and inf are refused alike.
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
    if (digits == std::string::npos || text.size() - digits > 9)
        return "takes a whole number from 1" + std::string(digits == std::string::npos ? ", not 0" : ", and " + text + " is too large");
    out = std::atoi(text.c_str() + digits);
    return "";
}

int online_cores()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C"); // "1.5" is a number of seconds whatever the locale; the code page needs LC_CTYPE only
    handle_signals();
    CLI::App app{"mediaconv: inspects, converts and tests media files through the framework's plugins"};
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

    CLI::App *convert = app.add_subcommand(
        "convert", "decode files to WAV, AIFF or raw PCM; FILE may be - (standard input), a FIFO or a device");
    std::vector<std::string> inputs;
    std::string output, out_dir, format, start_text, end_text, duration_text, jobs_text;
    bool force = false, no_tags = false, no_verify = false;
    convert->add_option("files", inputs, "input files")->required();
    CLI::Option *o = convert->add_option(
        "-o,--output", output, "output file; - (or /dev/stdout), a device or a FIFO is written as a stream");
    CLI::Option *d = convert->add_option("-d,--dir", out_dir, "output folder for several files");
    o->excludes(d);
    CLI::Option *start_opt = convert->add_option("--start", start_text, "start at this many seconds")->type_name("SECONDS");
    CLI::Option *end_opt = convert->add_option("--end", end_text, "end at this many seconds")->type_name("SECONDS");
    CLI::Option *duration_opt =
        convert->add_option("--duration", duration_text, "write this many seconds")->type_name("SECONDS");
    end_opt->excludes(duration_opt);
    convert->add_flag("-f,--force", force, "replace an existing output file");
    convert->add_flag("--no-tags", no_tags, "leave the tags out of WAV and AIFF");
    convert->add_flag("--no-verify", no_verify, "do not check the audio against the file's MD5 signature");
    convert->add_option("--format", format, "wav, aiff or raw (default: from the output's name, else wav)")
        ->check(CLI::IsMember(container_names()));

    CLI::App *test = app.add_subcommand("test", "decode files to nothing and check their MD5 signatures");
    std::vector<std::string> test_inputs;
    test->add_option("files", test_inputs, "input files")->required();

    for (CLI::App *sub : {convert, test})
        sub->add_option("-j,--jobs", jobs_text, "workers in all (default: the online cores)")->type_name("N");
    for (CLI::App *sub : {formats, info, convert, test}) {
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

    ConvertOptions options;
    int jobs = online_cores();
    {
        struct Numbers {
            const char *name;
            CLI::Option *option;
            const std::string &text;
            std::optional<double> &value;
        };
        for (const Numbers &n : {Numbers{"--start", start_opt, start_text, options.start},
                                 Numbers{"--end", end_opt, end_text, options.end},
                                 Numbers{"--duration", duration_opt, duration_text, options.duration}}) {
            if (!*n.option)
                continue;
            double v = 0;
            std::string why = seconds_value(n.text, v);
            if (!why.empty()) {
                std::fprintf(stderr, "mediaconv: %s %s\n", n.name, why.c_str());
                return EXIT_USAGE;
            }
            n.value = v;
        }
        if (!jobs_text.empty()) {
            std::string why = jobs_value(jobs_text, jobs);
            if (!why.empty()) {
                std::fprintf(stderr, "mediaconv: -j %s\n", why.c_str());
                return EXIT_USAGE;
            }
            const int most = JOBS_PER_CORE * online_cores();
            if (jobs > most) {
                std::fprintf(stderr, "mediaconv: -j %d is more than %d x the %d cores: using %d workers\n", jobs,
                             JOBS_PER_CORE, online_cores(), most);
                jobs = most;
            }
        }
    }

    if (!codepage.empty()) {
        int r = platform_set_codepage(codepage.c_str());
        if (r == PLATFORM_CODEPAGE_NOT_NARROW) {
            std::fprintf(stderr,
                         "mediaconv: code page %s is not a narrow text encoding that keeps ASCII as it is "
                         "(UTF-8, 1252, ISO-8859-15 and the like are)\n",
                         codepage.c_str());
            return EXIT_USAGE;
        }
        if (r != 0) {
            std::fprintf(stderr, "mediaconv: unknown code page %s\n", codepage.c_str());
            return EXIT_USAGE;
        }
    }
    if (convert->parsed()) {
        if (o->count() == 0 && d->count() == 0) {
            std::fprintf(stderr, "mediaconv: convert needs -o OUT or -d DIR\n");
            return EXIT_USAGE;
        }
        if (d->count() > 0 && (options.start || options.end || options.duration)) {
            std::fprintf(stderr, "mediaconv: --start, --end and --duration go with -o, not -d\n");
            return EXIT_USAGE;
        }
        if (o->count() > 0 && inputs.size() != 1) {
            std::fprintf(stderr, "mediaconv: -o takes one input file; use -d DIR for several\n");
            return EXIT_USAGE;
        }
        if (o->count() > 0 && output.empty()) {
            std::fprintf(stderr, "mediaconv: -o needs a file name, or - for standard output\n");
            return EXIT_USAGE;
        }
    }

    if (plugin_dir.empty())
        plugin_dir = default_plugin_dir();
    PluginLoad load = load_plugins(plugin_dir);
    for (const std::string &failure : load.failures)
        std::fprintf(stderr, "mediaconv: cannot load plugin %s\n", failure.c_str());
    if (load.loaded.empty()) {
        std::fprintf(stderr, "mediaconv: no plugins loaded from %s\n", plugin_dir.c_str());
        if (!formats->parsed())
            return 1;
    }

    // From here on, fd 1 is stderr; mediaconv's own output goes to data.
    const int data_fd = claim_stdout();
    std::FILE *data = fdopen(data_fd, "w");
    if (!data)
        data = stderr;
    if (formats->parsed())
        return list_formats(data);
    if (info->parsed())
        return run_info(info_files, json, data);
    if (test->parsed())
        return test_files(test_inputs, jobs, data);

    if (!format.empty())
        options.container = container_from_name(format);
    options.force = force;
    options.tags = !no_tags;
    options.verify = !no_verify;
    options.progress = !quiet && isatty(STDERR_FILENO);
    options.stdout_fd = data_fd;
    options.workers = jobs;
    if (d->count() > 0)
        return convert_batch(inputs, out_dir, jobs, options);
    if (names_own_stdout(output))
        output = "-";
    return convert_file(inputs[0], output, options);
}
