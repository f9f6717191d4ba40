/*
 * Turns a naming template and the field values of a track into a relative output path, and makes
 * the folders such a path needs. template_problem is the check to run first: apply_template
 * reports nothing and copies whatever it can't resolve as plain text. Values are cleaned one by
 * one before they join the path. The finished path is then split at '/', so that each part is cut
 * to length and replaced by "_" if it came out empty or as a dot name.
 */
#include "names.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace {

constexpr size_t NAME_MAX_BYTES = 255; // a part of a path, on the file systems in use

// Keep in step with field(): a name listed here but missing there would pass template_problem, and
// its braces would then land in the file name.
const char *const FIELDS[] = {"tracknumber", "title", "artist", "album", "date", "genre", "stem"};

const std::string *field(const NameFields &f, const std::string &name)
{
    if (name == "tracknumber") return &f.tracknumber;
    if (name == "title") return &f.title;
    if (name == "artist") return &f.artist;
    if (name == "album") return &f.album;
    if (name == "date") return &f.date;
    if (name == "genre") return &f.genre;
    if (name == "stem") return &f.stem;
    return nullptr;
}

// A value as part of a name: no separator, no control character, never empty.
std::string safe_value(const std::string &v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        const auto b = static_cast<unsigned char>(v[i]);
        if (b == '/')
            out += '-';
        else if (b == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(v[i + 1]) <= 0x9F)
            i++; // U+0080 to U+009F
        else if (b >= 0x20 && b != 0x7F)
            out += v[i];
    }
    // A value made only of control characters ends up here too, as "unknown"; one of blanks keeps
    // them.
    return out.empty() ? "unknown" : out;
}

// Cut to n bytes, not inside a UTF-8 character.
std::string cut(const std::string &s, size_t n)
{
    if (s.size() <= n)
        return s;
    // s[at] is the first byte left out. "a" followed by C3 A9, cut to 2, starts on A9, steps back
    // to C3 and keeps "a". Nothing but continuation bytes gives an empty string, which callers
    // turn into "_".
    size_t at = n;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80)
        at--;
    return s.substr(0, at);
}

std::vector<std::string> split_parts(const std::string &path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // Running to i == size() pushes the last part, so there is always at least one: "a//b" gives
    // "a", "", "b", and "a/" ends with an empty part.
    for (size_t i = 0; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/') {
            parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

} // namespace

std::string template_problem(const std::string &tpl)
{
    if (tpl.empty())
        return "--name needs a template";
    if (tpl.front() == '/')
        return "--name " + tpl + " starts with '/': names stay under the output folder";
    for (const std::string &part : split_parts(tpl))
        if (part.empty() || part == "." || part == "..")
            return "--name " + tpl + " has a part '" + part + "': names stay under the output folder";
    for (size_t open = tpl.find('{'); open != std::string::npos; open = tpl.find('{', open + 1)) {
        const size_t close = tpl.find('}', open);
        // An unclosed '{' gets the empty name, which is no field, so it is refused as well.
        const std::string name = close == std::string::npos ? "" : tpl.substr(open + 1, close - open - 1);
        bool known = false;
        for (const char *f : FIELDS)
            known = known || name == f;
        if (!known)
            return "--name " + tpl + ": unknown field {" + name +
                   "} (the fields: {tracknumber} {title} {artist} {album} {date} {genre} {stem})";
    }
    return "";
}

std::string apply_template(const std::string &tpl, const NameFields &fields, const std::string &ext)
{
    std::string path;
    for (size_t i = 0; i < tpl.size(); i++) {
        const size_t close = tpl[i] == '{' ? tpl.find('}', i) : std::string::npos;
        const std::string *value = close == std::string::npos ? nullptr : field(fields, tpl.substr(i + 1, close - i - 1));
        if (!value) {
            path += tpl[i];
            continue;
        }
        // The value isn't scanned again, so braces inside it stay text, and with its '/' replaced
        // only the template decides how many folders there are.
        path += safe_value(*value);
        i = close;
    }
    std::vector<std::string> parts = split_parts(path);
    std::string out;
    for (size_t k = 0; k < parts.size(); k++) {
        const bool last = k + 1 == parts.size();
        // The last part leaves room for the dot and extension: with "flac", 255 - 5 = 250 bytes.
        std::string part = cut(parts[k], NAME_MAX_BYTES - (last ? ext.size() + 1 : 0));
        if (part == "." || part == ".." || part.empty()) // checked after the cut, which can make one
            part = "_";
        if (k > 0)
            out += '/';
        out += part;
    }
    out += '.';
    out += ext;
    return out;
}

std::string track_file_name(const NameFields &fields, const std::string &ext)
{
    // The template would give "07 - unknown.flac" here; this gives "07.flac".
    if (fields.title.find_first_not_of(" \t") == std::string::npos) { // no title, or only blanks
        std::string name = fields.tracknumber;
        name += '.';
        name += ext;
        return name;
    }
    return apply_template("{tracknumber} - {title}", fields, ext);
}

std::string safe_name_part(const std::string &value)
{
    std::string part = cut(safe_value(value), NAME_MAX_BYTES);
    return part == "." || part == ".." || part.empty() ? "_" : part;
}

std::string two_digits(int n)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    // "a/b" gives "a" and "/a" gives "/". "/" and "." give themselves, which ends the recursion in
    // make_folders.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string stem_of(const std::string &path)
{
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const size_t dot = base.rfind('.');
    // Only the last dot counts, and a leading one starts no extension: "a.tar.gz" gives "a.tar",
    // ".hidden" stays whole.
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

bool make_folders(const std::string &dir, std::string &reason)
{
    struct stat st;
    if (dir.empty() || stat(dir.c_str(), &st) == 0) {
        if (dir.empty() || S_ISDIR(st.st_mode))
            return true;
        reason = "cannot make the folder " + shown(dir) + ": a file of that name is there";
        return false;
    }
    const std::string parent = folder_of(dir);
    if (parent != dir && !make_folders(parent, reason))
        return false;
    // EEXIST counts as success: the folder can appear after the stat above, or, for "a/b/", be
    // made by the call for its parent "a/b".
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        reason = "cannot make the folder " + shown(dir) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
