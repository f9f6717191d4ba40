/*
 * Prepares text for messages and comparison: control characters become visible escapes, seconds
 * lose needless zeros, and comment names are put in upper case.
 */
#include "common/text.h"

#include <cctype>
#include <cstdio>

std::string shown(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char b) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", b);
        out += hex;
    };
    for (size_t i = 0; i < text.size(); i++) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) {
            escape(b);
        } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            escape(b); // U+0080 to U+009F in UTF-8
            // The second byte is consumed here, so the loop does not look at it again.
            escape(static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string seconds_text(double s)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.5f", s);
    std::string t = text;
    // 2.50000 becomes 2.5, and 3.00000 becomes "3." and then 3. The point stops the search, so 10
    // keeps its zero.
    t.erase(t.find_last_not_of('0') + 1);
    if (t.back() == '.')
        t.pop_back();
    return t + " s";
}

std::string upper_ascii(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string comment_name(const std::string &comment)
{
    // Without an '=' find gives npos, and the whole text counts as the name.
    return upper_ascii(comment.substr(0, comment.find('=')));
}
