// Our own cue sheet parser. libcue, the usual library, does not fit: it is GPL-2, keeps its parser
// state in globals (no two sheets at once), prints to stderr, converts no character set, drops a
// title with unescaped inner quotes, and in a "gaps appended" sheet with several FILE lines gives
// a track to the wrong file. This one is small, reentrant, lenient where real sheets need it and
// says which line is at fault where they are beyond repair.
#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <string_view>

#include "input/input.h"

namespace {

constexpr int FRAMES_PER_SECOND = 75;

// Valid UTF-8 by RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        const auto b1 = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
        if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F))
            return false;
        i += n;
    }
    return true;
}

// text in from, as UTF-8; bytes that from cannot read become U+FFFD when lenient, else fail.
bool to_utf8(std::string_view text, const char *from, bool lenient, std::string &out)
{
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    out.clear();
    std::string in(text);
    char *src = in.data();
    size_t left = in.size();
    char buf[4096];
    bool ok = true;
    while (left > 0) {
        char *dst = buf;
        size_t room = sizeof buf;
        const size_t r = iconv(cd, &src, &left, &dst, &room);
        out.append(buf, static_cast<size_t>(dst - buf));
        if (r != static_cast<size_t>(-1) || errno == E2BIG)
            continue;
        if (!lenient || errno != EILSEQ) {
            ok = false;
            break;
        }
        out += "\xEF\xBF\xBD";
        src++;
        left--;
    }
    iconv_close(cd);
    return ok;
}

// The sheet's text as UTF-8, by the rules of parse_cue_sheet.
bool decode_text(const std::string &bytes, const std::string &encoding, const std::string &option, std::string &text,
                 CueSheet &sheet, std::string &reason)
{
    std::string_view b(bytes);
    if (b.starts_with("\xEF\xBB\xBF")) {
        // Said to be UTF-8: what is not becomes U+FFFD, never bytes that pass as a name.
        if (valid_utf8(b.substr(3)))
            text = std::string(b.substr(3));
        else
            to_utf8(b.substr(3), "UTF-8", true, text);
        return true;
    }
    if (b.starts_with("\xFF\xFE") || b.starts_with("\xFE\xFF")) {
        if (to_utf8(b.substr(2), b[0] == '\xFF' ? "UTF-16LE" : "UTF-16BE", true, text))
            return true;
        reason = "the sheet is not valid UTF-16";
        return false;
    }
    if (!encoding.empty()) {
        if (to_utf8(b, encoding.c_str(), false, text))
            return true;
        reason = "the sheet cannot be read as " + encoding;
        return false;
    }
    if (valid_utf8(b)) {
        text = bytes;
        return true;
    }
    to_utf8(b, "WINDOWS-1252", true, text);
    sheet.warnings.push_back("the sheet is not UTF-8: read as Windows-1252 (" + option + " names its encoding)");
    return true;
}

std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); i++) {
        if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n')
                i++;
            start = i + 1;
        }
    }
    return lines;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// The words after a command. A quoted value runs from the first quote to the last one on the
// line, so that TITLE "Say "Hello" Now" is Say "Hello" Now; what follows it are further words.
std::vector<std::string> words_of(std::string_view rest)
{
    std::vector<std::string> words;
    rest = trim(rest);
    if (rest.starts_with('"')) {
        const size_t last = rest.rfind('"');
        if (last == 0) {
            words.emplace_back(rest.substr(1));
            return words;
        }
        words.emplace_back(rest.substr(1, last - 1));
        rest = rest.substr(last + 1);
    }
    for (size_t i = 0; i < rest.size();) {
        while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i])))
            i++;
        size_t j = i;
        while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j])))
            j++;
        if (j > i)
            words.emplace_back(rest.substr(i, j - i));
        i = j;
    }
    return words;
}

std::string upper(std::string_view s)
{
    std::string u(s);
    for (char &c : u)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

bool whole_number(const std::string &s, int64_t max, int64_t &out)
{
    if (s.empty() || s.size() > 9)
        return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + (c - '0');
    }
    return out <= max;
}

// mm:ss:ff, minutes past 99 too.
bool parse_time(const std::string &s, int64_t &frames)
{
    const size_t a = s.find(':'), b = s.find(':', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos || s.find(':', b + 1) != std::string::npos)
        return false;
    int64_t m, sec, f;
    if (!whole_number(s.substr(0, a), 999999, m) || !whole_number(s.substr(a + 1, b - a - 1), 59, sec) ||
        !whole_number(s.substr(b + 1), FRAMES_PER_SECOND - 1, f) || b - a - 1 != 2 || s.size() - b - 1 != 2)
        return false;
    frames = (m * 60 + sec) * FRAMES_PER_SECOND + f;
    return true;
}

class Parser {
public:
    explicit Parser(CueSheet &sheet) : sheet(sheet) {}

    bool line(int number, std::string_view text, std::string &reason)
    {
        text = trim(text);
        if (text.empty())
            return true;
        size_t space = 0;
        while (space < text.size() && !std::isspace(static_cast<unsigned char>(text[space])))
            space++;
        const std::string command = upper(text.substr(0, space));
        const std::vector<std::string> words = words_of(text.substr(space));
        at = number;
        rest = trim(text.substr(space));
        if (!command_of(command, words, reason)) {
            reason = "line " + std::to_string(number) + ": " + reason;
            return false;
        }
        return true;
    }

private:
    bool command_of(const std::string &command, const std::vector<std::string> &w, std::string &reason)
    {
        const std::string first = w.empty() ? "" : w[0];
        if (command == "REM")
            return remark(w);
        if (command == "FILE")
            return file(w, reason);
        if (command == "TRACK")
            return track(w, reason);
        if (command == "INDEX")
            return index(w, reason);
        if (command == "PREGAP" || command == "POSTGAP")
            return gap(command, first, reason);
        if (command == "TITLE" || command == "PERFORMER" || command == "SONGWRITER") {
            std::string &field = command == "TITLE"       ? (current ? current->title : sheet.title)
                                 : command == "PERFORMER" ? (current ? current->performer : sheet.performer)
                                                          : (current ? current->songwriter : sheet.songwriter);
            // Unquoted, the value is the rest of the line: TITLE Some Words.
            field = rest.starts_with('"') ? first : std::string(rest);
            return true;
        }
        if (command == "ISRC" && current) {
            current->isrc = first;
            return true;
        }
        if (command == "FLAGS" && current) {
            current->flags = w;
            return true;
        }
        if (command == "CATALOG") {
            sheet.catalog = first;
            return true;
        }
        if (command == "CDTEXTFILE")
            return true;
        sheet.warnings.push_back("line " + std::to_string(at) + ": " + command + " is not understood: passed over");
        return true;
    }

    bool remark(const std::vector<std::string> &w)
    {
        // REM is free text; a few of its words are the rippers' fields. "REM DATE 1999" leaves
        // the value unquoted, "REM COMMENT "x"" quotes it.
        if (w.size() < 2)
            return true;
        std::string value = w[1];
        for (size_t i = 2; i < w.size(); i++)
            value += " " + w[i];
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        const std::string key = upper(w[0]);
        if (key == "DATE")
            sheet.date = value;
        else if (key == "GENRE")
            sheet.genre = value;
        else if (key == "COMMENT")
            sheet.comment = value;
        else if (key == "DISCNUMBER")
            sheet.discnumber = value;
        return true;
    }

    bool file(const std::vector<std::string> &w, std::string &reason)
    {
        if (w.empty()) {
            reason = "FILE names no file";
            return false;
        }
        CueSheetFile f{w[0], w.size() > 1 ? upper(w.back()) : "", at};
        // FILE name with spaces WAVE, unquoted: everything but the type is the name.
        for (size_t i = 1; i + 1 < w.size(); i++)
            f.name += " " + w[i];
        sheet.files.push_back(std::move(f));
        // The track stays: in a "gaps appended" sheet, its INDEX 01 follows in the new file.
        return true;
    }

    bool track(const std::vector<std::string> &w, std::string &reason)
    {
        int64_t n = 0;
        if (sheet.files.empty()) {
            reason = "TRACK before any FILE";
            return false;
        }
        if (w.empty() || !whole_number(w[0], 99, n) || n == 0) {
            reason = "TRACK needs a number from 1 to 99";
            return false;
        }
        if (!sheet.tracks.empty() && n <= sheet.tracks.back().number) {
            reason = "track " + std::to_string(n) + " follows track " + std::to_string(sheet.tracks.back().number) +
                     ": track numbers must increase";
            return false;
        }
        CueSheetTrack t;
        t.number = static_cast<int>(n);
        t.type = w.size() > 1 ? upper(w[1]) : "AUDIO";
        t.file = sheet.files.size() - 1;
        t.line = at;
        sheet.tracks.push_back(std::move(t));
        current = &sheet.tracks.back(); // the vector may have moved: the last track is the current one
        return true;
    }

    bool index(const std::vector<std::string> &w, std::string &reason)
    {
        int64_t n = 0, frames = 0;
        if (!current) {
            reason = "INDEX outside a TRACK";
            return false;
        }
        if (w.size() < 2 || !whole_number(w[0], 99, n)) {
            reason = "INDEX needs a number and a time";
            return false;
        }
        if (!parse_time(w[1], frames)) {
            reason = "malformed time '" + w[1] + "' (mm:ss:ff, 75 frames a second)";
            return false;
        }
        const size_t in_file = sheet.files.size() - 1;
        current->indices.push_back({static_cast<int>(n), {frames, at}, in_file});
        if (n == 1)
            current->file = in_file; // where the track's audio is
        return true;
    }

    bool gap(const std::string &command, const std::string &time, std::string &reason)
    {
        int64_t frames = 0;
        if (!parse_time(time, frames)) {
            reason = "malformed time '" + time + "' (mm:ss:ff, 75 frames a second)";
            return false;
        }
        if (current)
            (command == "PREGAP" ? current->pregap : current->postgap) = frames;
        return true;
    }

    CueSheet &sheet;
    CueSheetTrack *current = nullptr; // the track the lines belong to: the last one, or none
    int at = 0;
    std::string_view rest; // of the line, after its command
};

} // namespace

bool parse_cue_sheet(const std::string &bytes, const std::string &encoding, const std::string &option, CueSheet &out,
                     std::string &reason)
{
    out = CueSheet{};
    std::string text;
    if (!decode_text(bytes, encoding, option, text, out, reason))
        return false;
    Parser parser(out);
    int number = 0;
    for (std::string_view line : lines_of(text))
        if (!parser.line(++number, line, reason))
            return false;
    return true;
}

bool CueSheetFile::data() const
{
    return type == "BINARY" || type == "MOTOROLA";
}

bool known_encoding(const std::string &name)
{
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    return true;
}
