/*
 * Turns one command line into one run of formats, info, convert, test or completion.
 * mediaconv_main prepares the process, has CLI11 fill a single Args, and passes it through checks
 * that return an empty string for good or a sentence saying what is wrong. run then claims
 * standard output, copies Args into ConvertSettings and BatchRequest, builds the job list, looks
 * for clashes and hands the list to run_and_say. The order matters: closed standard streams are
 * filled before files are opened, define sets the option pointers that the checks follow, and the
 * shape of the command line is judged before plugins are loaded.
 */
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <clocale>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/cli.h"
#include "commands.h"
#include "completion.h"
#include "report.h"
#include "rip_log.h"
#include "common/text.h"
#include "jobs/jobs.h"
#include "platform/codepage.h"

namespace {

constexpr int JOBS_PER_CORE = 4; // beyond this, more workers only wait for each other

// "wav, aiff, raw or flac": the table of output formats, as a sentence says it.
std::string format_list()
{
    std::string names;
    const std::vector<Listed> formats = output_formats_listed();
    // The first name gets no separator, the last gets " or " and those between get a comma. As i
    // == 0 is tested first, a table of one entry gives the bare name.
    for (size_t i = 0; i < formats.size(); i++)
        names += (i == 0 ? "" : i + 1 == formats.size() ? " or " : ", ") + formats[i].name;
    return names;
}

// --format's help, from the table.
std::string format_help()
{
    // front() needs a table with at least one format in it. The first entry is the one the help
    // calls the default, so reordering the table changes this text.
    return format_list() + " (default: from the output's name, else " + output_formats_listed().front().name + ")";
}

// What the command line said, before it is checked.
struct Args {
    // CLI11 keeps references to these fields and writes through them while parsing, so an Args
    // given to define must stay where it is until the parse is over.
    std::string plugin_dir, codepage;
    bool quiet = false, json = false;
    std::vector<std::string> info_files, inputs, test_inputs;
    // Times and the worker count stay text through the parse. read_numbers converts them
    // afterwards and quotes them as typed in its messages.
    std::string output, out_dir, format, start_text, end_text, duration_text, jobs_text;
    bool force = false, no_tags = false, no_verify = false, split = false;
    // gaps starts as append, and later checks look for a value other than that word. Giving --gaps
    // append is therefore the same as leaving the option out.
    std::string cue, tracks, gaps = "append", cue_encoding, name;
    bool recursive = false, null_separated = false, skip_existing = false;
    std::string files_from, shard, report;
    // A bitrate of 0 stands for no --bitrate. It lies outside the range the option accepts, so it
    // cannot come from the user.
    int compression_level = 5, bitrate = 0, vbr_quality = 2;
    bool loudness = false, through_errors = false, checksums = false;
    std::string log;
    std::string replaygain, peak;
    CLI::Option *peak_given = nullptr;
    // Handles are kept where the value cannot tell whether an option was given: compression_level
    // is 5 both by default and after --compression-level 5, while level->count() differs.
    CLI::Option *level = nullptr, *bitrate_given = nullptr, *quality_given = nullptr;
    CLI::App *formats = nullptr, *info = nullptr, *convert = nullptr, *test = nullptr, *completion = nullptr;
    std::string shell;
    // Null until define has run. The checks dereference them without a test.
    CLI::Option *o = nullptr, *d = nullptr, *start = nullptr, *end = nullptr, *duration = nullptr;
    std::vector<CLI::Option *> tracks_given; // --tracks of convert and of test
};

// Adds what convert has to itself; define and define_sheets add what it shares with test.
// excludes() makes the parser refuse a pair, such as -o with -d or --end with --duration, so
// convert_usage does not look for those pairs again.
void define_convert(CLI::App &app, Args &a)
{
    a.convert = app.add_subcommand(
        "convert", "decode files to WAV, AIFF, raw PCM, FLAC, Opus or MP3; FILE may be - (standard input), a FIFO or a device");
    CLI::App *c = a.convert;
    c->add_option("files", a.inputs, "input files (with --cue, the audio file for the sheet's FILE line; with -r, folders)");
    a.o = c->add_option("-o,--output", a.output,
                        "output file; - (or /dev/stdout), a device or a FIFO is written as a stream");
    a.d = c->add_option("-d,--dir", a.out_dir, "output folder for several files");
    a.o->excludes(a.d);
    a.start = c->add_option("--start", a.start_text, "start at this many seconds")->type_name("SECONDS");
    a.end = c->add_option("--end", a.end_text, "end at this many seconds")->type_name("SECONDS");
    a.duration = c->add_option("--duration", a.duration_text, "write this many seconds")->type_name("SECONDS");
    a.end->excludes(a.duration);
    c->add_flag("-f,--force", a.force, "replace an existing output file");
    c->add_flag("--no-tags", a.no_tags, "leave the tags out of WAV and AIFF");
    c->add_flag("--no-verify", a.no_verify, "do not check the audio against the file's MD5 signature");
    // The names are fetched while the options are defined, which is before load has run, so this
    // table has to be complete without plugins.
    c->add_option("--format", a.format, format_help())->check(CLI::IsMember(format_names()));
    a.level = c->add_option("--compression-level", a.compression_level, "FLAC outputs: 0 (fastest) to 8 (smallest), as flac's -0 to -8 (default 5)")
                  ->check(CLI::Range(0, 8))
                  ->type_name("N");
    // This range covers both encoders. format_option_usage narrows it to 8 to 320 once the output
    // is known to be MP3.
    a.bitrate_given = c->add_option("--bitrate", a.bitrate, "Opus and MP3 outputs: kbit/s (Opus VBR, default 64 a channel; MP3 constant)")
                          ->check(CLI::Range(6, 512))
                          ->type_name("K");
    a.quality_given = c->add_option("--vbr-quality", a.vbr_quality, "MP3 outputs: VBR quality, 0 (best) to 9 (default 2, lame's -V 2)")
                          ->check(CLI::Range(0, 9))
                          ->type_name("Q");
    // With this exclusion at most one of the two reaches the settings in run, so an encoder is not
    // asked for a constant rate and a VBR quality at once.
    a.quality_given->excludes(a.bitrate_given);
    c->add_option("--name", a.name, "output names from fields: {tracknumber} {title} {artist} {album} {date} {genre} {stem}")
        ->type_name("TEMPLATE");
    c->add_option("--replaygain", a.replaygain,
                  "measure each input first and write ReplayGain 2.0 into FLAC and MP3 outputs (R128 gains into Opus): "
                  "track, or album (a split's tracks, else the files of one folder)")
        ->check(CLI::IsMember({"track", "album"}))
        ->type_name("MODE");
    a.peak_given = c->add_option("--peak", a.peak, "with --replaygain: the peak tags hold the true peak (default) or the sample peak")
                       ->check(CLI::IsMember({"true", "sample"}))
                       ->type_name("WHICH");
}

// --cue and --split, for convert and test alike.
void define_sheets(CLI::App *sub, Args &a, const char *what)
{
    CLI::Option *cue = sub->add_option("--cue", a.cue, std::string(what) + " the album by this cue sheet (- for standard input), track by track")
                           ->type_name("SHEET");
    CLI::Option *split = sub->add_flag("--split", a.split, std::string(what) + " each file by the cue sheet stored in it");
    // Later code can treat a non-empty cue and a set split as separate cases; split_jobs_of looks
    // at cue first and takes what is left as --split.
    cue->excludes(split);
    // convert and test write the same tracks string but have an option each, so both handles are
    // kept for split_usage to ask.
    a.tracks_given.push_back(
        sub->add_option("--tracks", a.tracks, "with --cue or --split: only these tracks (2, 2,5-7, 5- for 5 on; 0 is the hidden audio)")
            ->type_name("LIST"));
    sub->add_option("--gaps", a.gaps, "append (a pregap belongs to the track before; the default) or prepend")
        ->check(CLI::IsMember({"append", "prepend"}));
    sub->add_option("--cue-encoding", a.cue_encoding, "the sheet's encoding when it has no byte-order mark (an iconv name)")
        ->type_name("ENC");
}

// Binds one Args to the whole command tree. An option added to several subcommands writes the same
// field whichever of them is parsed, so the code after the parse need not ask where it stood.
void define(CLI::App &app, Args &a)
{
    app.add_option("--plugins", a.plugin_dir, "folder of *.plg modules");
    app.add_option("--codepage", a.codepage, "active code page: a number such as 1252 or 65001, or an iconv name");
    app.add_flag("-q,--quiet", a.quiet, "no progress bar");
    a.formats = app.add_subcommand("formats", "list the registered input formats and codecs");
    a.info = app.add_subcommand("info", "describe files");
    a.info->add_flag("--json", a.json, "one JSON array");
    a.info->add_flag("--loudness", a.loudness, "decode each file and give its EBU R128 loudness (and its folder's, as an album)");
    a.info->add_option("files", a.info_files, "files")->required();
    define_convert(app, a);
    a.test = app.add_subcommand("test", "decode files to nothing and check their MD5 signatures");
    a.test->add_option("files", a.test_inputs, "input files (with --cue, the audio file for the sheet's FILE line; with -r, folders)");
    a.test->add_flag("--checksums", a.checksums,
                     "each track's copy CRC, CRC without null samples and AccurateRip v1 and v2, as rippers log them "
                     "(with --cue, --split, or one file a track: the files named are one disc)");
    a.test->add_option("--log", a.log, "compare the checksums with this EAC, XLD or whipper log (one disc)")->type_name("LOG");
    a.test->add_flag("--loudness", a.loudness,
                     "also measure each output's EBU R128 loudness, range and peaks, and its album's (a split's tracks, else a folder's files)");
    define_sheets(a.convert, a, "split");
    define_sheets(a.test, a, "check");
    for (CLI::App *sub : {a.convert, a.test}) {
        sub->add_option("-j,--jobs", a.jobs_text, "workers in all (default: the online cores)")->type_name("N");
        sub->add_flag("-r,--recursive", a.recursive, "walk the folders among the files for *.flac");
        sub->add_option("--files-from", a.files_from, "read the files from FILE, one a line (- for standard input)")
            ->type_name("FILE");
        sub->add_flag("-0,--null", a.null_separated, "with --files-from: the names are NUL-separated");
        sub->add_option("--shard", a.shard, "only the files whose path hashes to K modulo N (FNV-1a 64)")->type_name("K/N");
        sub->add_option("--report", a.report, "one JSON line per output as its file finishes, then a summary (- for standard output)")
            ->type_name("FILE");
        sub->add_flag("--decode-through-errors", a.through_errors,
                      "go on past damage: silence in place of the frames lost, each range said; the file counts as damaged");
    }
    a.convert->add_flag("--skip-existing", a.skip_existing, "leave outputs that are already complete as they are");
    // The global options are repeated here so that they may also follow the command word:
    // mediaconv -q convert and mediaconv convert -q both set quiet. completion does not take them.
    for (CLI::App *sub : {a.formats, a.info, a.convert, a.test}) {
        sub->add_option("--plugins", a.plugin_dir, "folder of *.plg modules");
        sub->add_option("--codepage", a.codepage, "active code page");
        sub->add_flag("-q,--quiet", a.quiet, "no progress bar");
    }
    a.completion = app.add_subcommand("completion", "print the shell completion script for bash, zsh or fish");
    a.completion->add_option("shell", a.shell, "bash, zsh or fish")->required()->check(CLI::IsMember({"bash", "zsh", "fish"}));
}

// The numbers of the command line; false after saying what is wrong.
bool read_numbers(const Args &a, ConvertSettings &s, int &jobs)
{
    // The members are references, so an accepted value goes straight into the settings, and an
    // option that was not given leaves its optional as it was.
    struct Number {
        const char *name;
        CLI::Option *option;
        const std::string &text;
        std::optional<double> &value;
    };
    for (const Number &n : {Number{"--start", a.start, a.start_text, s.start}, Number{"--end", a.end, a.end_text, s.end},
                            Number{"--duration", a.duration, a.duration_text, s.duration}}) {
        // An option tests true when it was given. These three belong to convert, so under the
        // other commands the loop skips them.
        if (!*n.option)
            continue;
        double v = 0;
        // An empty answer means that the text was accepted and v is set. jobs_value below follows
        // the same convention.
        std::string why = seconds_value(n.text, v);
        if (!why.empty()) {
            std::fprintf(stderr, "mediaconv: %s %s\n", n.name, why.c_str());
            return false;
        }
        n.value = v;
    }
    // A missing start counts as 0, so --end 0 alone is refused, and so is --start 30 --end 30.
    // --start 30 --end 31 passes.
    if (s.end && *s.end <= s.start.value_or(0)) { // wrong for every file: a usage error
        std::fprintf(stderr, "mediaconv: --end %s is not after the start (%s)\n", a.end_text.c_str(),
                     s.start ? a.start_text.c_str() : "0");
        return false;
    }
    // Set before the text is looked at, so that without -j the run gets one worker for each online
    // core.
    jobs = online_cores();
    if (a.jobs_text.empty())
        return true;
    std::string why = jobs_value(a.jobs_text, jobs);
    if (!why.empty()) {
        std::fprintf(stderr, "mediaconv: -j %s\n", why.c_str());
        return false;
    }
    // With 8 cores the most is 4 x 8 = 32: -j 32 passes as it is, while -j 100 is reported and
    // lowered to 32. Too many workers is not an error, so the run goes on.
    const int most = JOBS_PER_CORE * online_cores();
    if (jobs > most) {
        std::fprintf(stderr, "mediaconv: -j %s is more than %d x the %d cores: using %d workers\n",
                     a.jobs_text.c_str(), JOBS_PER_CORE, online_cores(), most);
        jobs = most;
    }
    return true;
}

// True when there is nothing to set or the platform accepted the page. A page refused for not
// keeping ASCII gets its own message, as calling it unknown would mislead.
bool set_codepage(const std::string &codepage)
{
    if (codepage.empty())
        return true;
    int r = platform_set_codepage(codepage.c_str());
    if (r == PLATFORM_CODEPAGE_NOT_NARROW)
        std::fprintf(stderr,
                     "mediaconv: code page %s is not a narrow text encoding that keeps ASCII as it is "
                     "(UTF-8, 1252, ISO-8859-15 and the like are)\n",
                     codepage.c_str());
    else if (r != 0)
        std::fprintf(stderr, "mediaconv: unknown code page %s\n", codepage.c_str());
    return r == 0;
}

// unknown_command compares with this list before CLI11 sees the arguments. A subcommand added in
// define must be added here as well, or its name is refused; the message in mediaconv_main also
// spells the names out.
const char *const COMMANDS[] = {"formats", "info", "convert", "test", "completion"};

// The first word that is not an option, when it names no command; empty otherwise.
std::string unknown_command(int argc, char **argv)
{
    // For --codepage 1252 convert a.flac, 1252 is passed over as a value and convert ends the
    // search with an empty result. For -q a.flac the result is a.flac.
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // These are the options before the command that take a value as a separate word, which
        // would otherwise be mistaken for the command. Written as --codepage=1252 it is a single
        // word and falls to the dash test below.
        if (arg == "--plugins" || arg == "--codepage") {
            i++; // and its value
            continue;
        }
        if (arg.starts_with("-"))
            continue;
        // The search ends at the first plain word. What follows a known command is its own
        // business and is left to the parser.
        for (const char *c : COMMANDS)
            if (arg == c)
                return "";
        return arg;
    }
    return "";
}

// Standard input read twice, or given a name in a folder; empty, or what is wrong.
std::string stdin_usage(const std::vector<std::string> &inputs, bool into_dir, bool list_on_stdin = false)
{
    // Counts the inputs that name standard input, then adds one if the list of files comes from
    // there too. An input of - together with --files-from - makes 2 and is refused.
    int reads = 0;
    for (const std::string &in : inputs)
        reads += is_standard_input(in) ? 1 : 0;
    if (reads + (list_on_stdin ? 1 : 0) > 1)
        return "standard input can be read only once";
    if (reads > 0 && into_dir)
        return "standard input has no name to give its output: convert it alone with -o";
    return "";
}

// convert and test fill separate vectors. The result refers into a, so a must outlive its use.
const std::vector<std::string> &inputs_of(const Args &a)
{
    return a.convert->parsed() ? a.inputs : a.test_inputs;
}

// The shape of a split's command line, for convert and test; empty, or what is wrong with it.
std::string split_usage(const Args &a, const ConvertSettings &s)
{
    const std::vector<std::string> &inputs = inputs_of(a);
    // Tracks get their limits from the sheet, so a time range has no place here. test has no such
    // options, and test_usage passes default settings.
    if (s.start || s.end || s.duration)
        return "--start, --end and --duration do not go with --cue or --split";
    if (!a.cue.empty()) {
        // FILE may be left out with --cue; split_jobs_of then passes an empty name on.
        if (inputs.size() > 1)
            return "--cue SHEET takes at most one FILE, for the sheet's FILE line";
        if (a.recursive || !a.files_from.empty() || !a.shard.empty())
            return "-r, --files-from and --shard do not go with --cue: it splits one album";
        // Tested here because stdin_usage is told of inputs and of the list, not of the sheet.
        if (a.cue == "-" && !inputs.empty() && is_standard_input(inputs[0]))
            return "standard input can be read only once: the sheet or the audio, not both";
    } else if (inputs.empty() && a.files_from.empty()) {
        return "--split needs the files that hold the sheets";
    }
    // An empty list given with --tracks would otherwise look the same as no --tracks at all, since
    // the code that follows sees the string alone.
    for (const CLI::Option *t : a.tracks_given)
        if (t->count() > 0 && a.tracks.empty())
            return "--tracks needs a list of tracks (such as 2, 2,5-7 or 5-)";
    // Asked before a job is made, so a mistyped encoding is a usage error and not a failure in the
    // middle of the run.
    if (!a.cue_encoding.empty() && !encoding_known(a.cue_encoding))
        return "--cue-encoding " + a.cue_encoding + " is not an encoding iconv knows";
    if (!a.name.empty()) {
        const std::string problem = template_problem(a.name);
        if (!problem.empty())
            return problem;
    }
    // -o with a single album passes this point even if it holds many tracks: their number depends
    // on the sheet, which has not been read yet.
    if (a.convert->parsed() && a.o->count() > 0 && (a.recursive || !a.files_from.empty() || inputs.size() > 1))
        return "-o takes one track of one album: use -d DIR";
    // A split names its tracks from the sheet: standard input alone may go into a folder.
    if (a.split)
        return stdin_usage(inputs, a.convert->parsed() && a.d->count() > 0 && inputs.size() > 1, a.files_from == "-");
    return a.cue == "-" && a.files_from == "-" ? "standard input can be read only once" : "";
}

// An encoder's option with a format it does not apply to; empty, or what is wrong.
std::string format_option_usage(const Args &a)
{
    // With -o the output's name can settle the format when --format is absent. With -d there is no
    // one name to go by, so the target is a file without a name.
    const OutputTarget target = a.o->count() > 0 ? OutputTarget::named(a.output) : OutputTarget::file("");
    // Each pair ties the name format_takes knows to the handle that says whether the option was
    // given. Defaults are not questioned: compression_level is 5 in a WAV run too, and that is no
    // error.
    for (const auto &[option, given] : {std::pair{"compression-level", a.level}, std::pair{"bitrate", a.bitrate_given},
                                        std::pair{"vbr-quality", a.quality_given}})
        if (given->count() > 0 && !format_takes(a.format, target, option))
            return std::string("--") + option + " does not go with " + format_of(a.format, target) + " outputs";
    // LAME takes any number and writes the nearest rate MP3 has: say so rather than write another.
    if (a.bitrate_given->count() > 0 && format_of(a.format, target) == "mp3" && (a.bitrate < 8 || a.bitrate > 320))
        return "MP3 bit rates are 8 to 320 kbit/s (--bitrate " + std::to_string(a.bitrate) + ")";
    return "";
}

// The shape of a convert command line; empty, or what is wrong with it.
std::string convert_usage(const Args &a, const ConvertSettings &s)
{
    // The first test that fails supplies the message, so the order decides which of several
    // mistakes the user hears about.
    if (a.o->count() == 0 && a.d->count() == 0)
        return "convert needs -o OUT or -d DIR";
    if (const std::string why = format_option_usage(a); !why.empty())
        return why;
    if (a.skip_existing && a.force)
        return "--skip-existing and -f exclude each other: one keeps complete outputs, the other replaces them";
    if (a.peak_given->count() > 0 && a.replaygain.empty())
        return "--peak goes with --replaygain";
    if (!a.replaygain.empty())
        for (const std::string &in : a.inputs)
            if (is_standard_input(in))
                return "--replaygain reads each input twice (measured, then converted): standard input cannot be; save it to a file first";
    // Both would write to the same stream, and JSON lines would end up in the middle of the audio.
    if (a.report == "-" && a.o->count() > 0 && OutputTarget::named(a.output).kind == OutputTarget::Kind::standard_output)
        return "--report - and -o - both want standard output";
    // An empty name still counts as giving -o, so count() alone does not catch it.
    if (a.o->count() > 0 && a.output.empty())
        return "-o needs a file name, or - for standard output";
    // An explicit --format settles the matter, and an odd extension is then taken as meant. The
    // name is questioned when nothing else says what to write.
    if (a.o->count() > 0 && a.format.empty()) {
        const std::string other = other_format_extension_of(a.output);
        if (!other.empty())
            return shown(a.output) + " is named for another format (" + other + "); mediaconv writes " + format_list() +
                   ": give --format to write one under that name";
    }
    // The tests above hold for splits as well. Those below concern plain conversion, where track
    // lists, gaps and sheet encodings have nothing to act on.
    if (!a.cue.empty() || a.split)
        return split_usage(a, s);
    // No file on the command line is fine with --files-from, whose names are read later, when the
    // jobs are gathered.
    if (a.inputs.empty() && a.files_from.empty())
        return "convert needs the files to convert";
    if (!a.tracks.empty() || !a.cue_encoding.empty() || a.gaps != "append")
        return "--tracks, --gaps and --cue-encoding go with --cue or --split";
    // These options choose or name files among many, while -o gives one fixed name to one output.
    if (a.o->count() > 0 && (a.recursive || !a.files_from.empty() || a.shard.size() || a.skip_existing || !a.name.empty()))
        return "-r, --files-from, --shard, --skip-existing and --name make batches: use -d DIR";
    if (!a.name.empty()) {
        const std::string problem = template_problem(a.name);
        if (!problem.empty())
            return problem;
    }
    if (a.d->count() > 0 && (s.start || s.end || s.duration))
        return "--start, --end and --duration go with -o, not -d";
    // jobs_of takes a.inputs[0] for -o without looking at the size, so it depends on this test.
    if (a.o->count() > 0 && a.inputs.size() != 1)
        return "-o takes one input file; use -d DIR for several";
    return stdin_usage(a.inputs, a.d->count() > 0, a.files_from == "-");
}

// Empty when test's command line is sound, else the sentence to say. What concerns test alone
// comes first; split command lines then go on to split_usage.
std::string test_usage(const Args &a)
{
    // --log makes run turn the checksums on, so it is held to the same rule about gaps.
    if ((a.checksums || !a.log.empty()) && a.gaps == "prepend")
        return "--checksums are defined with gaps appended: --gaps prepend does not go with them";
    // Several plain files pass, as they are taken for the tracks of one disc. Several files with
    // --split would be several discs, which one log cannot describe.
    if (!a.log.empty() && (a.recursive || !a.files_from.empty() || !a.shard.empty() || (a.split && a.test_inputs.size() > 1)))
        return "--log compares one disc: give one sheet, one file to --split, or one disc's track files";
    if (!a.cue.empty() || a.split)
        return split_usage(a, ConvertSettings{});
    if (a.test_inputs.empty() && a.files_from.empty())
        return "test needs the files to test";
    if (!a.tracks.empty() || !a.cue_encoding.empty() || a.gaps != "append")
        return "--tracks, --gaps and --cue-encoding go with --cue or --split";
    // test writes no outputs, so standard input needs no name and into_dir is false.
    return stdin_usage(a.test_inputs, false, a.files_from == "-");
}

// A whole number of 64 bits, digits only.
bool whole_64(const std::string &text, uint64_t &out)
{
    // The largest 64-bit number, 18446744073709551615, has 20 digits, so longer text is refused
    // unread, leading zeros included. The digit test is needed because strtoull itself skips
    // blanks and accepts a sign, turning -1 into a huge number.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoull leaves errno alone on success and its largest result is also a valid number, so
    // overflow can be recognised only if errno was cleared first. 99999999999999999999 has 20
    // digits and is caught this way.
    errno = 0;
    char *end = nullptr;
    out = std::strtoull(text.c_str(), &end, 10);
    return errno != ERANGE && *end == '\0';
}

// K/N of --shard; false with the reason.
bool parse_shard(const std::string &text, std::optional<std::pair<uint64_t, uint64_t>> &out, std::string &why)
{
    // Without --shard, out stays unset and the answer is still true.
    if (text.empty())
        return true;
    const size_t slash = text.find('/');
    uint64_t k = 0, n = 0;
    // For N = 4 the valid shards are 0/4 to 3/4; 4/4 fails on k >= n and 0/0 on n == 0. In 1/2/3
    // the split is at the first slash, and 2/3 then fails the digit test.
    if (slash == std::string::npos || !whole_64(text.substr(0, slash), k) || !whole_64(text.substr(slash + 1), n) ||
        n == 0 || k >= n) {
        why = "--shard takes K/N with 0 <= K < N < 2^64 (such as 0/4), not '" + text + "'";
        return false;
    }
    out = std::pair<uint64_t, uint64_t>{k, n};
    return true;
}

// The bytes of a small file (a log); false with why.
bool read_whole(const std::string &path, std::string &out, std::string &why)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        why = std::strerror(errno);
        return false;
    }
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        out.append(buf, n);
        // 64u << 20 is 67,108,864 bytes. The limit also ends the reading of a device that has no
        // end; the test follows the append, so the text may pass the limit by up to one buffer.
        if (out.size() > (64u << 20)) {
            std::fclose(f);
            why = "too large for a log";
            return false;
        }
    }
    const bool failed = std::ferror(f);
    // Saved at once, as fclose may change errno before the message is made.
    const int error = errno;
    std::fclose(f);
    // On Linux, fopen opens a folder for reading without complaint and the first read then fails
    // with EISDIR, which is why that case is worded here and not at the fopen.
    if (failed)
        why = error == EISDIR ? "is a folder" : std::string("cannot be read: ") + std::strerror(error);
    // After a failure out may still hold the part that was read, so callers must go by the result
    // and not by the text.
    return !failed;
}

// False when no plugin loaded, after saying so.
bool load(const std::string &dir)
{
    // A plugin that fails is reported but does not stop the run: if one of three is broken, the
    // other two serve.
    const PluginsLoaded load = load_plugins_from(dir);
    for (const std::string &failure : load.failures)
        std::fprintf(stderr, "mediaconv: cannot load plugin %s\n", failure.c_str());
    if (load.loaded.empty())
        std::fprintf(stderr, "mediaconv: no plugins loaded from %s\n", load.dir.c_str());
    return !load.loaded.empty();
}

// The jobs of a split (convert or test); code 0, or what gathering or building returned.
int split_jobs_of(const Args &a, const BatchRequest &batch, const ConvertSettings &s, std::vector<Job> &jobs)
{
    // test writes nothing, so under it the request below gets an empty folder and an empty output
    // name.
    const bool convert = a.convert->parsed();
    // The last value says whether more than one album may come: several files were named, or a
    // list, a folder walk or a shard leaves their number open until they are gathered.
    SplitRequest r{a.cue, "", convert ? a.out_dir : "", convert ? a.output : "", a.tracks,
                   a.gaps == "prepend" ? Gaps::prepend : Gaps::append, a.cue_encoding, a.name, a.skip_existing,
                   inputs_of(a).size() > 1 || !a.files_from.empty() || a.recursive || !a.shard.empty()};
    std::string reason, about;
    // --cue makes a single job from one sheet, so nothing is gathered; about says which file the
    // reason belongs to.
    if (!a.cue.empty()) {
        r.file = inputs_of(a).empty() ? "" : inputs_of(a)[0];
        Job job;
        if (int code = sheet_job(r, job, about, reason)) {
            say(about, reason);
            return code;
        }
        jobs.push_back(std::move(job));
        return 0;
    }
    // --split begins with the full list of files, because their sheets are stored inside them and
    // can be read only once the files are known.
    std::vector<BatchInput> inputs;
    if (int code = gather_inputs(batch, inputs, reason)) {
        std::fprintf(stderr, "mediaconv: %s\n", reason.c_str());
        return code;
    }
    if (int code = split_jobs(inputs, r, s, jobs, reason)) {
        std::fprintf(stderr, "mediaconv: %s\n", reason.c_str());
        return code;
    }
    return 0;
}

// The jobs the command line names; code 0, or the exit code after saying why.
int jobs_of(const Args &a, const BatchRequest &batch, const ConvertSettings &s, std::vector<Job> &jobs)
{
    // Splits must be sorted out first: they may come with -o as well, and the branch below would
    // convert the whole file instead of a track.
    if (!a.cue.empty() || a.split)
        return split_jobs_of(a, batch, s, jobs);
    if (a.convert->parsed() && a.o->count() > 0) {
        jobs.push_back(convert_job(a.inputs[0], a.output));
        return 0;
    }
    std::vector<BatchInput> inputs;
    std::string reason;
    if (int code = gather_inputs(batch, inputs, reason)) {
        std::fprintf(stderr, "mediaconv: %s\n", reason.c_str());
        return code;
    }
    if (a.test->parsed()) {
        jobs = test_jobs(inputs);
        return 0;
    }
    // A refusal here is told under the output folder's name and ends the run with exit code 1.
    if (!batch_jobs(inputs, a.out_dir, batch, s, jobs, reason))
        return fail(a.out_dir, reason);
    return 0;
}

// Carries out a command line that passed the usage checks and returns the exit code. s arrives
// with the times read_numbers put in; the other values are filled in here, before jobs_of reads
// them.
int run(const Args &a, ConvertSettings &s, int jobs, bool stdout_closed)
{
    // From here on, fd 1 is stderr; mediaconv's own output goes to data.
    const int data_fd = claim_stdout(stdout_closed);
    // Lines a plugin prints go out as they are printed, in order with ours.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // formats, info and test print their results, so they cannot do without standard output.
    // convert needs it for -o - alone: writing to files, it goes on even when data is null.
    const bool to_stdout = !a.convert->parsed() || (a.o->count() > 0 && OutputTarget::named(a.output).kind ==
                                                                            OutputTarget::Kind::standard_output);
    std::FILE *data = data_fd >= 0 ? fdopen(data_fd, "w") : nullptr;
    // As to_stdout is worked out before the call to fdopen, errno is still the one fdopen left.
    // Without a descriptor there was no such call, so EBADF is given.
    if (to_stdout && !data)
        return output_status(data_fd >= 0 ? errno : EBADF, 0);
    if (a.formats->parsed())
        return list_formats(data);
    if (a.info->parsed())
        return run_info(a.info_files, a.json, data, a.loudness, jobs);
    // The shard is left unset here and filled by parse_shard below. For --split the name template
    // travels in the SplitRequest, so the batch gets none.
    BatchRequest batch{inputs_of(a), a.files_from, a.null_separated, a.recursive, std::nullopt,
                       a.split ? "" : a.name, a.skip_existing};
    std::string why;
    if (!parse_shard(a.shard, batch.shard, why)) {
        std::fprintf(stderr, "mediaconv: %s\n", why.c_str());
        return EXIT_USAGE;
    }
    s.format = a.format;
    s.force = a.force;
    s.tags = !a.no_tags;
    s.verify = !a.no_verify;
    s.compression_level = a.compression_level;
    // Copied only if given, so that the 0 in Args, which means no choice, does not replace the
    // settings' own default. The same goes for the VBR quality.
    if (a.bitrate_given->count() > 0)
        s.bitrate = a.bitrate;
    if (a.quality_given->count() > 0)
        s.vbr_quality = a.vbr_quality;
    s.stdout_fd = data_fd;
    s.loudness = a.test->parsed() && a.loudness;
    s.through_errors = a.through_errors;
    s.checksums = a.test->parsed() && (a.checksums || !a.log.empty());
    // The parser has let through track, album or nothing, so the last case is the one without
    // --replaygain.
    s.replaygain = a.replaygain == "track" ? GainMode::track : a.replaygain == "album" ? GainMode::album : GainMode::none;
    s.sample_peak = a.peak == "sample";
    // An album must not be cut in two.
    batch.shard_by_folder = s.loudness || s.replaygain == GainMode::album;
    std::vector<Job> list;
    if (int code = jobs_of(a, batch, s, list))
        return code;
    // The whole list is looked at before a worker starts. The report's path is compared
    // afterwards, and only if the outputs did not clash, so a single reason is said.
    std::string clash = find_clash(list, s.stdout_fd);
    if (clash.empty() && !a.report.empty())
        clash = report_clash(list, a.report, a.log);
    if (!clash.empty()) {
        std::fprintf(stderr, "mediaconv: %s\n", clash.c_str());
        return EXIT_USAGE;
    }
    // Placed after the clash tests, so that a refused command line removes nothing, and before the
    // run makes files of its own.
    if (a.convert->parsed())
        remove_stale_temporaries(list);
    // The report lives until run returns, since run_and_say writes to it through the pointer. The
    // pointer stays null without --report, and that is what later code tests.
    Report report;
    Report *reporting = nullptr;
    if (!a.report.empty()) {
        if (!report.open(a.report, data_fd, why)) {
            std::fprintf(stderr, "mediaconv: %s\n", why.c_str());
            return 1;
        }
        reporting = &report;
    }
    RunMode mode;
    mode.test = a.test->parsed();
    // mode keeps a pointer to this log, so it must outlive run_and_say. It is read and parsed
    // before the jobs start: an unreadable log then costs no decoding.
    RipLog log;
    if (!a.log.empty()) {
        std::string text;
        if (!read_whole(a.log, text, why) || !parse_rip_log(text, log, why)) {
            std::fprintf(stderr, "mediaconv: %s: %s\n", shown(a.log).c_str(), why.c_str());
            return 1;
        }
        mode.log = &log;
    }
    mode.checksums = s.checksums;
    mode.some_tracks = !a.tracks.empty();
    // One file a track: the files named are one disc, the first and last its own.
    if (s.checksums && a.cue.empty() && !a.split && !list.empty()) {
        list.front().disc_first = true;
        list.back().disc_last = true;
    }
    // With the report on standard output, the verdicts go to stderr.
    mode.out = a.report == "-" ? stderr : data;
    // The bar follows a single output, so it is limited to -o without a sheet, and it is drawn
    // only when standard error is a terminal and -q is absent.
    mode.progress = a.convert->parsed() && a.o->count() > 0 && a.cue.empty() && !a.split && !a.quiet && isatty(STDERR_FILENO);
    // A batch says how many failed: files into a folder, tests, several albums.
    mode.closing_line = a.split ? list.size() > 1 : a.cue.empty() && (a.test->parsed() || a.d->count() > 0);
    const int status = run_and_say(list, s, jobs, mode, reporting);
    // A report that could not be written fails the run: a script reading it would miss records.
    if (reporting && report.reader_went_away())
        return EXIT_READER_GONE;
    // A run that went well becomes 1. A higher status is kept by std::max, and a reader that went
    // away keeps its own code.
    return reporting && report.failed_to_write() && status != EXIT_READER_GONE ? std::max(status, 1) : status;
}

// Standard streams closed by the caller get /dev/null, so that no file opened later takes their
// number; true when standard output was one of them.
bool fill_closed_streams()
{
    bool stdout_closed = false;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // F_GETFD fails with EBADF when the number is not open, which is the one case to act on.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open returns the lowest free number and the loop goes up from 0, so it normally lands on
        // fd itself. It must then stay open; only a different number is copied into place and
        // closed.
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            ::close(null);
        }
        // Remembered because descriptor 1 looks open from here on: what is written to it would
        // vanish into /dev/null with no error to show for it.
        stdout_closed = stdout_closed || fd == STDOUT_FILENO;
    }
    return stdout_closed;
}

} // namespace

// An album of 99 tracks holds a descriptor a track until its MD5 check: the soft limit on
// descriptors is raised to what the system allows this process.
static void raise_descriptor_limit()
{
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        // A process may raise its soft limit up to the hard one without privileges. The result is
        // not looked at: if the call fails, the run goes on with the limit it had.
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

int mediaconv_main(int argc, char **argv)
{
    // One arena: each of glibc's per-thread arenas reserves 64 MiB of address space, which a
    // limit on virtual memory counts, and the threads here allocate rarely.
    mallopt(M_ARENA_MAX, 1);
    raise_descriptor_limit();
    const bool stdout_closed = fill_closed_streams();
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C"); // "1.5" is a number of seconds whatever the locale; the code page needs LC_CTYPE only
    handle_signals();
    // Asked before the parser runs, so that a mistyped command is named as one, with the list of
    // commands beside it.
    const std::string unknown = unknown_command(argc, argv);
    if (!unknown.empty()) {
        std::fprintf(stderr, "mediaconv: unknown command '%s' (the commands: formats, info, convert, test, completion)\n",
                     shown(unknown).c_str());
        return EXIT_USAGE;
    }
    CLI::App app{"mediaconv: inspects, converts and tests media files through the framework's plugins", "mediaconv"};
    app.set_version_flag("--version", std::string("mediaconv ") + MEDIACONV_VERSION + " (libFLAC " + flac_version() + ")");
    app.set_help_all_flag("--help-all", "every command's options");
    // Exactly one command is required, so after a good parse parsed() is true for one of them and
    // the choices below need no case for none or for two.
    app.require_subcommand(1);
    app.failure_message([](const CLI::App *, const CLI::Error &e) { return "mediaconv: " + std::string(e.what()) + "\n"; });
    Args a;
    define(app, a);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the text that belongs to e and gives 0 for help and version. CLI11's own
        // error numbers are not passed on: a parse error becomes EXIT_USAGE.
        int code = app.exit(e);
        if (code == 0) // --help or --version: their text must have gone out
            return output_status(write_error(stdout), 0);
        return EXIT_USAGE;
    }
    ConvertSettings settings;
    int jobs = 1;
    if (!read_numbers(a, settings, jobs) || !set_codepage(a.codepage))
        return EXIT_USAGE;
    std::string why = a.convert->parsed() ? convert_usage(a, settings)
                      : a.test->parsed()  ? test_usage(a)
                      : a.info->parsed()  ? stdin_usage(a.info_files, false)
                                          : "";
    if (!why.empty()) {
        std::fprintf(stderr, "mediaconv: %s\n", why.c_str());
        return EXIT_USAGE;
    }
    // Done before load and before run claims standard output, so the script goes to the plain
    // stdout and can be had without a plugin folder.
    if (a.completion->parsed()) {
        std::fputs(completion_script(app, a.shell).c_str(), stdout);
        return output_status(write_error(stdout), 0);
    }
    // load runs for formats too and says what failed, but formats may go on with no plugin. The
    // other commands that get this far stop here.
    if (!load(a.plugin_dir) && !a.formats->parsed())
        return 1;
    try {
        return run(a, settings, jobs, stdout_closed);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "mediaconv: out of memory\n"); // what the run made is gone with it
        return 1;
    }
}
