// Shell completion scripts, made from the command line's own definition so that they never drift
// from it: subcommands, their options, the values an option takes, and file names.
#include "completion.h"

#include <map>
#include <sstream>

#include "jobs/jobs.h"

namespace {

// One option copied out of the parser, so that the three script writers read plain data. The last
// fields decide what is offered after the option: nothing when takes_value is false, else the
// fixed choices, else folders, else file names. Choices win over folder in each writer.
struct OptionInfo {
    std::vector<std::string> names; // "--format", "-o"
    std::string description;
    bool takes_value = false;
    std::vector<std::string> choices; // fixed values; none: a file name
    bool folder = false;              // the value is a folder
};

// The program itself is a Command with an empty name. commands_of puts it first, so loops over
// subcommands start at 1 and loops over options start at 0.
struct Command {
    std::string name, description;
    std::vector<OptionInfo> options;
};

// Keyed by the long name without its dashes, whatever command the option belongs to. An option
// with fixed values that is not listed here gets file names offered instead, so a new one needs a
// line here.
std::vector<std::string> choices_of(const std::string &long_name)
{
    if (long_name == "format")
        return format_names();
    if (long_name == "gaps")
        return {"append", "prepend"};
    if (long_name == "replaygain")
        return {"track", "album"};
    if (long_name == "peak")
        return {"true", "sample"};
    return {};
}

std::vector<OptionInfo> options_of(const CLI::App &app)
{
    std::vector<OptionInfo> out;
    for (const CLI::Option *o : app.get_options()) {
        // Positional arguments have no dashed name. Skipping them also keeps names from being
        // empty, which zsh_spec relies on when it reads names[0].
        if (!o->nonpositional())
            continue;
        OptionInfo info;
        for (const std::string &l : o->get_lnames())
            info.names.push_back("--" + l);
        for (const std::string &s : o->get_snames())
            info.names.push_back("-" + s);
        info.description = o->get_description();
        // A flag has a maximum of zero somewhere among these, so it takes no value. Only maxima
        // are looked at: an option whose value may be left out still counts as taking one.
        info.takes_value = o->get_items_expected_max() > 0 && o->get_type_size_max() > 0 && o->get_expected_max() > 0;
        // Only the first long name picks the choices and the folder completion. An option with
        // short names alone gets neither, and a value of it completes as a file name.
        const std::string lname = o->get_lnames().empty() ? "" : o->get_lnames().front();
        info.choices = choices_of(lname);
        info.folder = lname == "dir" || lname == "plugins";
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<Command> commands_of(const CLI::App &app)
{
    std::vector<Command> out;
    out.push_back({"", app.get_description(), options_of(app)});
    // The filter that accepts everything is needed: without one, CLI11 returns only the
    // subcommands that were parsed on this run's command line.
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        out.push_back({sub->get_name(), sub->get_description(), options_of(*sub)});
    return out;
}

// The separator goes before a word once out has text, so there is none at either end: "--format"
// and "-o" with "," give "--format,-o".
std::string joined(const std::vector<std::string> &words, const char *sep = " ")
{
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : sep) + w;
    return out;
}

// For single quotes in the shells' scripts.
std::string quoted(const std::string &s)
{
    std::string out = "'";
    // Nothing can be escaped inside single quotes in bash or zsh, so a quote ends the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The generated function first finds the subcommand, the first earlier word that is one of the
// names. It then tries the value of the option just before the cursor, then option names if the
// word starts with a dash, and last the plain arguments. Values come first because their branches
// return.
std::string bash_script(const std::vector<Command> &cmds)
{
    std::ostringstream s;
    std::vector<std::string> names;
    for (size_t i = 1; i < cmds.size(); i++)
        names.push_back(cmds[i].name);
    s << "# bash completion for mediaconv (mediaconv completion bash)\n_mediaconv()\n{\n"
      << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd= i\n"
      << "    for ((i = 1; i < COMP_CWORD; i++)); do\n        case ${COMP_WORDS[i]} in\n"
      << "            " << joined(names, "|") << ") cmd=${COMP_WORDS[i]}; break ;;\n        esac\n    done\n"
      << "    case $cmd:$prev in\n";
    for (const Command &c : cmds)
        for (const OptionInfo &o : c.options) {
            if (!o.takes_value)
                continue;
            // The program's own options match after whichever subcommand was found. The prefix is
            // repeated in the separator so that each alternative is a whole pattern: "--format"
            // and "-o" give *:--format|*:-o). Bash takes the first pattern that matches, and these
            // are written before the subcommands' own.
            const std::string prefix = c.name.empty() ? "*" : c.name;
            s << "        " << prefix << ":" << joined(o.names, ("|" + prefix + ":").c_str()) << ")\n";
            if (!o.choices.empty())
                s << "            COMPREPLY=($(compgen -W " << quoted(joined(o.choices)) << " -- \"$cur\")); return ;;\n";
            else if (o.folder)
                s << "            COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n";
            else
                s << "            COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
        }
    s << "    esac\n    if [[ $cur == -* ]]; then\n        case $cmd in\n";
    for (const Command &c : cmds) {
        std::vector<std::string> opts;
        for (const OptionInfo &o : c.options)
            opts.insert(opts.end(), o.names.begin(), o.names.end());
        // With no subcommand typed yet cmd is empty, which the pattern '' matches; writing the
        // empty name bare would be a syntax error in the script.
        s << "            " << (c.name.empty() ? "''" : c.name) << ") COMPREPLY=($(compgen -W " << quoted(joined(opts))
          << " -- \"$cur\")) ;;\n";
    }
    s << "        esac\n        return\n    fi\n"
      << "    if [[ -z $cmd ]]; then\n        COMPREPLY=($(compgen -W " << quoted(joined(names)) << " -- \"$cur\"))\n"
      << "    elif [[ $cmd == completion ]]; then\n        COMPREPLY=($(compgen -W 'bash zsh fish' -- \"$cur\"))\n"
      << "    else\n        COMPREPLY=($(compgen -f -- \"$cur\"))\n    fi\n}\ncomplete -o filenames -F _mediaconv mediaconv\n";
    return s.str();
}

// zsh's _arguments wants brackets and colons in descriptions escaped.
std::string zsh_text(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '[' || c == ']' || c == ':' || c == '\\')
            out += '\\';
        // The text lands inside a string that the caller has already opened with a single quote,
        // so unlike quoted() this adds no quotes around it.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out;
}

std::string zsh_spec(const OptionInfo &o)
{
    std::string action;
    if (o.takes_value)
        action = !o.choices.empty() ? ":value:(" + joined(o.choices) + ")" : o.folder ? ":folder:_files -/" : ":file:_files";
    // With several names the braces must stand outside the quotes, so that zsh expands them into
    // one spec per name: '(--format -o)'{--format,-o}'[...]'. The list in parentheses stops zsh
    // from offering one spelling after the other was used. A single name needs neither.
    std::string names = o.names.size() > 1 ? "(" + joined(o.names) + ")'{" + joined(o.names, ",") + "}'" : o.names[0];
    return "'" + names + "[" + zsh_text(o.description) + "]" + action + "'";
}

// Works in two stages: the outer _arguments handles the program's own options and the command
// word, then hands over to a state, where a second _arguments runs with the chosen command's
// options. cmds[0] must exist.
std::string zsh_script(const std::vector<Command> &cmds)
{
    std::ostringstream s;
    s << "#compdef mediaconv\n# zsh completion for mediaconv (mediaconv completion zsh)\n\n_mediaconv() {\n"
      << "  local curcontext=$curcontext state line\n  typeset -A opt_args\n  _arguments -C \\\n";
    for (const OptionInfo &o : cmds[0].options)
        s << "    " << zsh_spec(o) << " \\\n";
    // The double colon in '*::arg' narrows the words to those after the options, so $line[1] is
    // the command and the inner _arguments sees only what belongs to it.
    s << "    '1:command:->command' \\\n    '*::arg:->args'\n  case $state in\n    command)\n"
      << "      local -a commands\n      commands=(\n";
    for (size_t i = 1; i < cmds.size(); i++)
        s << "        '" << cmds[i].name << ":" << zsh_text(cmds[i].description) << "'\n";
    s << "      )\n      _describe command commands ;;\n    args)\n      case $line[1] in\n";
    for (size_t i = 1; i < cmds.size(); i++) {
        s << "        " << cmds[i].name << ")\n          _arguments \\\n";
        for (const OptionInfo &o : cmds[i].options)
            s << "            " << zsh_spec(o) << " \\\n";
        // Each spec above ends in a line continuation, so this last one, always written, is what
        // closes the command, even for a subcommand without options.
        s << "            " << (cmds[i].name == "completion" ? "'1:shell:(bash zsh fish)'" : "'*:file:_files'") << " ;;\n";
    }
    s << "      esac ;;\n  esac\n}\n\n_mediaconv \"$@\"\n";
    return s.str();
}

std::string fish_script(const std::vector<Command> &cmds)
{
    std::ostringstream s;
    std::vector<std::string> names;
    for (size_t i = 1; i < cmds.size(); i++)
        names.push_back(cmds[i].name);
    // File names are switched off for the whole program here and given back below, per option with
    // -F and per subcommand.
    s << "# fish completion for mediaconv (mediaconv completion fish)\ncomplete -c mediaconv -f\n";
    for (size_t i = 1; i < cmds.size(); i++)
        s << "complete -c mediaconv -n '__fish_use_subcommand' -a " << cmds[i].name << " -d " << quoted(cmds[i].description) << "\n";
    for (const Command &c : cmds) {
        // Options of the program itself get no condition and are offered everywhere; a
        // subcommand's only once its name is on the line.
        const std::string when = c.name.empty() ? "" : " -n '__fish_seen_subcommand_from " + c.name + "'";
        for (const OptionInfo &o : c.options) {
            s << "complete -c mediaconv" << when;
            // fish wants names without dashes: "--format" becomes -l format and "-o" becomes -s o.
            for (const std::string &n : o.names)
                s << (n.starts_with("--") ? " -l " + n.substr(2) : " -s " + n.substr(1));
            // -r says a value must follow; -x says that too and also keeps file names out, which
            // suits fixed choices.
            if (o.takes_value)
                s << (o.choices.empty() ? (o.folder ? " -r -a '(__fish_complete_directories)'" : " -r -F") : " -x -a " + quoted(joined(o.choices)));
            s << " -d " << quoted(o.description) << "\n";
        }
        if (!c.name.empty() && c.name != "completion" && c.name != "formats")
            s << "complete -c mediaconv" << when << " -F\n";
    }
    s << "complete -c mediaconv -n '__fish_seen_subcommand_from completion' -x -a 'bash zsh fish'\n";
    return s.str();
}

} // namespace

// A name other than bash or zsh gets the fish script, so the caller has to refuse unknown shells
// beforehand.
std::string completion_script(const CLI::App &app, const std::string &shell)
{
    const std::vector<Command> cmds = commands_of(app);
    if (shell == "bash")
        return bash_script(cmds);
    if (shell == "zsh")
        return zsh_script(cmds);
    return fish_script(cmds);
}
