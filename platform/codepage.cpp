#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/codepage.h"

namespace {

// Process-wide, like the active code page of the operating system; empty means the locale's.
std::string &active_name()
{
    static std::string name;
    return name;
}

std::string iconv_name(const char *codepage)
{
    char *end = nullptr;
    long number = std::strtol(codepage, &end, 10);
    if (end != codepage && *end == '\0') {
        if (number == CP_UTF8)
            return "UTF-8";
        if (number == 20127)
            return "ASCII";
        if (number == 28591)
            return "ISO-8859-1";
        return "CP" + std::to_string(number);
    }
    return codepage;
}

bool iconv_knows(const std::string &name)
{
    iconv_t cd = iconv_open(name.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    return true;
}

// Converts all of text from one encoding to the other; false when iconv cannot.
bool convert_all(const std::string &to, const std::string &from, std::string text, std::string &out)
{
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    char buf[1024];
    char *src = text.data(), *dst = buf;
    size_t in_left = text.size(), out_left = sizeof buf;
    bool ok = iconv(cd, &src, &in_left, &dst, &out_left) != static_cast<size_t>(-1) &&
              iconv(cd, nullptr, nullptr, &dst, &out_left) != static_cast<size_t>(-1);
    iconv_close(cd);
    out.assign(buf, static_cast<size_t>(dst - buf));
    return ok;
}

// Every printable ASCII character and the zero byte are the same single bytes both ways:
// Shift_JIS, which reads 0x5C as a yen sign and 0x7E as an overline, does not keep ASCII.
bool keeps_ascii(const std::string &name)
{
    std::string ascii;
    for (char c = 0x20; c < 0x7F; c++)
        ascii += c;
    ascii += '\0';
    std::string narrow, back;
    return convert_all(name, "UTF-8", ascii, narrow) && narrow == ascii && convert_all("UTF-8", name, ascii, back) &&
           back == ascii;
}

struct Iconv {
    iconv_t cd;
    Iconv(const std::string &to, const std::string &from) : cd(iconv_open(to.c_str(), from.c_str())) {}
    ~Iconv()
    {
        if (ok())
            iconv_close(cd);
    }
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

std::string resolve(unsigned code_page)
{
    if (code_page == CP_ACP)
        return platform_codepage_name();
    return iconv_name(std::to_string(code_page).c_str());
}

// Next code point of UTF-16 text; a lone surrogate gives -1.
long next_code_point(const uint16_t *wide, int len, int &i)
{
    uint32_t u = wide[i++];
    if (u >= 0xD800 && u <= 0xDBFF && i < len && wide[i] >= 0xDC00 && wide[i] <= 0xDFFF)
        return 0x10000 + ((u - 0xD800) << 10) + (wide[i++] - 0xDC00);
    if (u >= 0xD800 && u <= 0xDFFF)
        return -1;
    return static_cast<long>(u);
}

} // namespace

int platform_set_codepage(const char *codepage)
{
    if (!codepage || !*codepage) {
        active_name().clear();
        return 0;
    }
    std::string name = iconv_name(codepage);
    if (!iconv_knows(name))
        return PLATFORM_CODEPAGE_UNKNOWN;
    if (!keeps_ascii(name))
        return PLATFORM_CODEPAGE_NOT_NARROW;
    active_name() = name;
    return 0;
}

const char *platform_codepage_name(void)
{
    if (!active_name().empty())
        return active_name().c_str();
    const char *codeset = nl_langinfo(CODESET);
    // The C locale's ASCII is no choice of the user's: take UTF-8, as current runtimes do.
    if (!codeset || !*codeset || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 || std::strcmp(codeset, "ASCII") == 0)
        return "UTF-8";
    return codeset;
}

namespace {

// One code point in the code page, into bytes (room for 32); false when it has none.
bool convert_code_point(iconv_t cd, long cp, char *bytes, size_t &length)
{
    if (cp < 0)
        return false;
    unsigned char in[4] = {static_cast<unsigned char>(cp), static_cast<unsigned char>(cp >> 8),
                           static_cast<unsigned char>(cp >> 16), 0};
    char *src = reinterpret_cast<char *>(in);
    size_t in_left = sizeof in, left = 32;
    char *dst = bytes;
    bool converted = iconv(cd, &src, &in_left, &dst, &left) != static_cast<size_t>(-1);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    length = 32 - left;
    return converted;
}

} // namespace

int WideCharToMultiByte(unsigned code_page, unsigned long /*flags*/, const uint16_t *wide, int wide_len,
                        char *out, int out_size, const char *default_char, int *used_default)
{
    if (!wide || out_size < 0)
        return 0;
    if (wide_len < 0) {
        wide_len = 0;
        while (wide[wide_len])
            wide_len++;
        wide_len++;
    }
    std::string name;
    try {
        name = resolve(code_page) + "//TRANSLIT";
    } catch (...) {
        return 0;
    }
    Iconv cd(name, "UTF-32LE");
    if (!cd.ok())
        return 0;
    const char *fallback = default_char ? default_char : "?";
    if (used_default)
        *used_default = 0;
    try {
        std::string narrow;
        for (int i = 0; i < wide_len;) {
            char bytes[32];
            size_t length = 0;
            if (convert_code_point(cd.cd, next_code_point(wide, wide_len, i), bytes, length)) {
                narrow.append(bytes, length);
            } else {
                narrow.append(fallback);
                if (used_default)
                    *used_default = 1;
            }
        }
        int needed = static_cast<int>(narrow.size());
        if (out_size == 0)
            return needed;
        if (!out || needed > out_size)
            return 0;
        std::memcpy(out, narrow.data(), narrow.size());
        return needed;
    } catch (...) {
        return 0; // no memory: nothing crosses the C boundary
    }
}

int platform_wide_to_narrow_cut(const uint16_t *wide, char *out, int out_size)
{
    if (!wide || !out || out_size <= 0)
        return -1;
    std::string name;
    try {
        name = resolve(CP_ACP) + "//TRANSLIT";
    } catch (...) {
        return -1; // no memory: nothing crosses the C boundary
    }
    Iconv cd(name, "UTF-32LE");
    if (!cd.ok())
        return -1;
    int len = 0;
    while (wide[len])
        len++;
    int used = 0;
    for (int i = 0; i < len;) {
        char bytes[32];
        size_t length = 0;
        if (!convert_code_point(cd.cd, next_code_point(wide, len, i), bytes, length)) {
            bytes[0] = '?';
            length = 1;
        }
        if (used + static_cast<int>(length) > out_size - 1)
            break;
        std::memcpy(out + used, bytes, length);
        used += static_cast<int>(length);
    }
    out[used] = '\0';
    return used;
}

int platform_narrow_to_utf8(const char *narrow, char *out, size_t out_size)
{
    if (!narrow || !out || out_size == 0)
        return -1;
    Iconv cd("UTF-8", platform_codepage_name());
    if (!cd.ok())
        return -1;
    char *src = const_cast<char *>(narrow);
    size_t in_left = std::strlen(narrow);
    char *dst = out;
    size_t left = out_size - 1;
    while (in_left > 0) {
        if (iconv(cd.cd, &src, &in_left, &dst, &left) != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG)
            break; // cut at the last whole character
        // A byte the code page does not define: show U+FFFD and go on.
        src++;
        in_left--;
        if (left < 3)
            break;
        std::memcpy(dst, "\xEF\xBF\xBD", 3);
        dst += 3;
        left -= 3;
    }
    *dst = '\0';
    return static_cast<int>(dst - out);
}
