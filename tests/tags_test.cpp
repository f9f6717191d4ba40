// Vorbis comments into the host's tag fields, through real files opened by the framework.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include <FLAC/metadata.h>

#include "decoder/tag_import.h"
#include "platform/codepage.h"
#include "tests/flac_fixture.h"
#include "tests/support.h"

namespace {

using Fields = std::map<std::string, std::string>; // field -> expected text ("year"/"track" as numbers)

// One row of the table: a FLAC file is built from the comments, opened under the code page, and
// only the fields named in expected are compared. The trailing members have defaults, so a row
// stops after expected unless it needs UTF-8 output or a file without the base block.
struct TagCase {
    const char *name;
    std::vector<std::string> comments; // one VORBIS_COMMENT block after the base block
    Fields expected;
    // Handed to platform_set_codepage before the file is opened. Under "1252" a character outside
    // the page comes out as '?'; under "65001" the fields hold UTF-8, so the cutting of multi-byte
    // characters can be seen.
    const char *codepage = "1252";
    bool base = true; // a first block that sets every field, to show what stays untouched
};

// Each value differs from what an import can leave by itself: text is not empty and the numbers
// are not 0. A result of "Before", 1999 or 9 therefore means the second block left the field
// alone, while "" or 0 means it was overwritten with an empty or unusable value.
const std::vector<std::string> BASE = {"TITLE=Before", "ARTIST=Before", "ALBUM=Before", "COMMENT=Before",
                                       "DATE=1999",    "TRACKNUMBER=9", "GENRE=Before"};

std::string xs(size_t n, char c = 'x')
{
    return std::string(n, c);
}

// Builds the file, opens it through the framework and turns the context's tag fields into strings,
// numbers included, so that one map comparison serves every field. The map owns its text, which is
// why it stays valid after the context is closed.
Fields read_fields(const TagCase &c)
{
    FixtureOptions o;
    o.samples = 5000;
    // The base block goes in first because later blocks overwrite earlier ones. Within a single
    // block it is the other way round: the first TITLE wins.
    if (c.base)
        o.comment_blocks.push_back(BASE);
    // A row with the base block but no comments gets no second block.
    if (!c.comments.empty() || !c.base)
        o.comment_blocks.push_back(c.comments);
    // With neither base nor comments, the condition above has just pushed an empty block. Clearing
    // the list is what makes no_vorbis_comment a file with no such block, not one with an empty
    // block.
    if (!c.base && c.comments.empty())
        o.comment_blocks.clear();
    TempFile f(build_flac(o).bytes);
    load_built_plugin();
    // Must come before the open, since the text is narrowed while the tags are imported. The
    // setting outlives the call, so each case sets its own and does not depend on the order of the
    // tests.
    EXPECT_EQ(platform_set_codepage(c.codepage), 0);
    AVFormatContext *ctx = nullptr;
    EXPECT_EQ(host_open_input_file(&ctx, f.path.c_str()), 0);
    if (!ctx)
        return {};
    // strnlen stops at the capacity, so a field without a terminator gives n == cap and fails the
    // test without a read past the array.
    auto text = [](const char *field, size_t cap) {
        size_t n = strnlen(field, cap);
        EXPECT_LT(n, cap) << "unterminated";
        return std::string(field, n);
    };
    Fields got = {{"title", text(ctx->title, sizeof ctx->title)},
                  {"author", text(ctx->author, sizeof ctx->author)},
                  {"album", text(ctx->album, sizeof ctx->album)},
                  {"comment", text(ctx->comment, sizeof ctx->comment)},
                  {"genre", text(ctx->genre, sizeof ctx->genre)},
                  {"year", std::to_string(ctx->year)},
                  {"track", std::to_string(ctx->track)}};
    // Nothing past the terminator of the narrowed text, nor past TAG_TEXT_SIZE.
    for (size_t i = 256; i < sizeof ctx->title; i++)
        EXPECT_EQ(ctx->title[i], 0);
    host_close_input_file(ctx);
    return got;
}

class Tags : public ::testing::TestWithParam<TagCase> {};

// Fields a row doesn't name are not checked. If the open failed, the map is empty and operator[]
// yields "", but the failure was already recorded in read_fields.
TEST_P(Tags, ImportedAsTheHostExpects)
{
    const TagCase &c = GetParam();
    Fields got = read_fields(c);
    for (const auto &[field, want] : c.expected)
        EXPECT_EQ(got[field], want) << field;
}

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a dump
// of the object's bytes.
void PrintTo(const TagCase &c, std::ostream *os)
{
    *os << c.name;
}

// Text fields keep one byte for the terminator, so title holds 255 bytes: 253 x's and a 4-byte
// character would need 257, and the whole character is dropped. Literals are split, as in "\x80"
// "cd", because a hex escape would swallow the letters after it. The value with a zero byte is
// built with an explicit length of 11, since a plain literal would end at the zero.
const TagCase CASES[] = {
    {"name_in_lower_case", {"title=Song"}, {{"title", "Song"}}},
    {"blank_before_equals", {"TITLE =Song"}, {{"title", "Before"}}},
    {"longer_name", {"TITLES=Song"}, {{"title", "Before"}}},
    {"no_equals", {"TITLE"}, {{"title", "Before"}}},
    {"empty_comment", {""}, {{"title", "Before"}}},
    {"first_of_two_wins", {"TITLE=First", "TITLE=Second"}, {{"title", "First"}}},
    {"empty_value", {"TITLE=", "DATE="}, {{"title", ""}, {"year", "0"}}},
    {"only_first_equals_separates", {"COMMENT=a=b"}, {{"comment", "a=b"}}},
    {"all_seven_keys",
     {"ARTIST=Art", "ALBUM=Alb", "GENRE=Rock", "DATE=2005-02-05", "TRACKNUMBER=03/12", "TITLE=T", "COMMENT=C"},
     {{"title", "T"}, {"author", "Art"}, {"album", "Alb"}, {"comment", "C"}, {"genre", "Rock"}, {"year", "2005"},
      {"track", "3"}}},
    {"date_letters", {"DATE=abc"}, {{"year", "0"}}},
    {"track_after_blank", {"TRACKNUMBER= 7"}, {{"track", "7"}}},
    {"e_acute_1252", {"ARTIST=\xC3\xA9"}, {{"author", "\xE9"}}},
    {"cjk_1252", {"TITLE=\xE4\xB8\xAD"}, {{"title", "?"}}},
    // A 4-byte form is one character (a surrogate pair on the way), never a lost value.
    {"four_byte_utf8", {"TITLE=a\xF0\x9F\x8E\xB5z", "ALBUM=\xF0\x9D\x84\x9E"},
     {{"title", "a\xF0\x9F\x8E\xB5z"}, {"album", "\xF0\x9D\x84\x9E"}}, "65001"},
    {"four_byte_1252", {"TITLE=a\xF0\x9F\x8E\xB5z", "DATE=2001\xF0\x9F\x8E\xB5"}, {{"title", "a?z"}, {"year", "2001"}}},
    {"four_byte_not_cut_in_half", {"TITLE=" + xs(253) + "\xF0\x9F\x8E\xB5"}, {{"title", xs(253)}}, "65001"},
    {"five_byte_form", {"TITLE=\xF8\x88\x80\x80\x80", "DATE=\xFC\x84\x80\x80\x80\x80"}, {{"title", "Before"}, {"year", "1999"}}},
    {"beyond_u10ffff", {"TITLE=\xF4\x90\x80\x80", "ALBUM=\xF7\xBF\xBF\xBF"}, {{"title", "Before"}, {"album", "Before"}}},
    {"four_byte_cut_short", {"TITLE=\xF0\x9F\x8E", "ALBUM=\xF0\x9F\x8Ez"}, {{"title", "Before"}, {"album", "Before"}}},
    // Only what can reach the field is converted; the whole value is still checked.
    {"huge_value", {"COMMENT=" + xs(1 << 20) + "\xC3\xA9", "TITLE=" + xs(1 << 20) + "\x80"},
     {{"comment", xs(255)}, {"title", "Before"}}},
    {"stray_continuation", {"TITLE=a\x80z", "TRACKNUMBER=\xBF"}, {{"title", "Before"}, {"track", "9"}}},
    {"byte_f8_to_ff", {"TITLE=\xF8", "ALBUM=\xFF"}, {{"title", "Before"}, {"album", "Before"}}},
    {"cut_short", {"TITLE=\xC3", "ALBUM=\xE2\x82"}, {{"title", "Before"}, {"album", "Before"}}},
    // Overlong forms and encoded surrogates are invalid, as RFC 3629 says: an overlong '/' never
    // reaches a name.
    {"overlong_zero_is_invalid", {"TITLE=ab\xC0\x80" "cd"}, {{"title", "Before"}}},
    {"overlong_slash", {"TITLE=a\xC0\xAF" "b", "ALBUM=a\xE0\x80\xAF" "b"}, {{"title", "Before"}, {"album", "Before"}}},
    {"encoded_surrogate", {"TITLE=\xED\xA0\x80", "ARTIST=\xED\x9F\xBF"}, {{"title", "Before"}, {"author", "?"}}},
    // A number that does not fit the field is no number.
    {"numbers_past_int", {"DATE=99999999999", "TRACKNUMBER=2147483648"}, {{"year", "0"}, {"track", "0"}}},
    {"numbers_at_int", {"DATE=2147483647", "TRACKNUMBER=-2147483648"}, {{"year", "2147483647"}, {"track", "-2147483648"}}},
    {"number_prefix", {"DATE=2005-03-01", "TRACKNUMBER= 7/12"}, {{"year", "2005"}, {"track", "7"}}},
    {"zero_byte_ends_value", {std::string("TITLE=ab\0cd", 11)}, {{"title", "ab"}}},
    {"value_fills_field", {"TITLE=" + xs(255)}, {{"title", xs(255)}}},
    {"value_cut_to_field", {"TITLE=" + xs(300), "DATE=2005" + xs(300, ' ')}, {{"title", xs(255)}, {"year", "2005"}}},
    {"cut_at_character_boundary", {"TITLE=" + xs(254) + "\xC3\xA9"}, {{"title", xs(254)}}, "65001"},
    {"genre_at_capacity", {"GENRE=" + xs(31, 'g')}, {{"genre", xs(31, 'g')}}},
    {"genre_cut_to_capacity", {"GENRE=" + xs(40, 'g')}, {{"genre", xs(31, 'g')}}},
    {"later_block_overwrites", {"TITLE=Two"}, {{"title", "Two"}, {"author", "Before"}}},
    {"none_of_the_keys", {"FOO=bar"}, {{"title", "Before"}, {"year", "1999"}}},
    {"utf8_code_page", {"ARTIST=\xC3\xA9\xE4\xB8\xAD"}, {{"author", "\xC3\xA9\xE4\xB8\xAD"}}, "65001"},
    {"no_vorbis_comment", {}, {{"title", ""}, {"genre", ""}, {"year", "0"}, {"track", "0"}}, "1252", false},
};

// Row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Tags, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Utf8, FormTable)
{
    // A length of 0 marks an invalid form. For a 4-byte form, unit is the high surrogate: 0x1F3B5
    // - 0x10000 = 0xF3B5, whose top ten bits 0x3C give 0xD83C.
    struct Case {
        std::vector<unsigned char> bytes;
        int length;
        uint16_t unit;
    };
    const Case cases[] = {
        {{0x41}, 1, 0x41},
        {{0x00}, 1, 0},
        {{0xC3, 0xA9}, 2, 0xE9},
        {{0xC0, 0x80}, 0, 0},     // overlong
        {{0xC0, 0xAF}, 0, 0},     // overlong '/'
        {{0xC1, 0xBF}, 0, 0},     // overlong
        {{0xC2, 0x80}, 2, 0x80},
        {{0xE0, 0x80, 0x80}, 0, 0},      // overlong
        {{0xE0, 0x9F, 0xBF}, 0, 0},      // overlong
        {{0xE0, 0xA0, 0x80}, 3, 0x800},
        {{0xED, 0x9F, 0xBF}, 3, 0xD7FF},
        {{0xED, 0xA0, 0x80}, 0, 0},      // a surrogate
        {{0xED, 0xBF, 0xBF}, 0, 0},      // a surrogate
        {{0xEF, 0xBF, 0xBF}, 3, 0xFFFF},
        {{0x80}, 0, 0},
        {{0xBF}, 0, 0},
        {{0xF0, 0x9F, 0x8E, 0xB5}, 4, 0xD83C}, // U+1F3B5: a surrogate pair
        {{0xF4, 0x8F, 0xBF, 0xBF}, 4, 0xDBFF}, // U+10FFFF
        {{0xF4, 0x90, 0x80, 0x80}, 0, 0},      // past U+10FFFF
        {{0xF0, 0x8F, 0xBF, 0xBF}, 0, 0},      // below U+10000
        {{0xF0, 0x9F, 0x8E, 0x00}, 0, 0},
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, 0, 0},
        {{0xFF}, 0, 0},
        {{0xC3, 0x00}, 0, 0},       // a zero fails the continuation test
        {{0xE2, 0x82, 0x00}, 0, 0},
        {{0xE2, 0x41, 0x82}, 0, 0},
    };
    for (const Case &c : cases) {
        uint16_t units[2] = {0xABCD, 0xABCD};
        // The decoder is given no length, so it has to stop at the first byte that breaks the
        // form. Truncated forms in the table end in a zero for that reason, and a lone 0x80 or
        // 0xFF must be refused on its first byte.
        EXPECT_EQ(utf8_decode_char(c.bytes.data(), units), c.length);
        EXPECT_EQ(units[0], c.length ? c.unit : 0xABCD); // nothing stored for an invalid form
    }
    const unsigned char text[] = "a\xC3\xA9\xE4\xB8\xAD";
    // sizeof counts the literal's terminator, which is converted too and becomes the closing zero
    // unit. The caller owns the result and releases it with free.
    uint16_t *wide = utf8_to_utf16(text, sizeof text);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide[0], 'a');
    EXPECT_EQ(wide[1], 0xE9);
    EXPECT_EQ(wide[2], 0x4E2D);
    EXPECT_EQ(wide[3], 0);
    std::free(wide);
    const unsigned char pair[] = "a\xF0\x9F\x8E\xB5";
    wide = utf8_to_utf16(pair, sizeof pair);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide[1], 0xD83C);
    // The low half of the pair: the bottom ten bits of 0xF3B5 are 0x3B5, added to 0xDC00. The
    // table above checks only the first unit.
    EXPECT_EQ(wide[2], 0xDFB5);
    EXPECT_EQ(wide[3], 0);
    std::free(wide);
    // A lead byte of 0xF5 would encode 0x140000, past U+10FFFF. One bad form makes the whole
    // conversion return null, although the 'a' before it is valid.
    const unsigned char bad[] = "a\xF5\x80\x80\x80";
    EXPECT_EQ(utf8_to_utf16(bad, sizeof bad), nullptr);
}

TEST(CodePage, WideToNarrowAndBack)
{
    ASSERT_EQ(platform_set_codepage("1252"), 0);
    // Nine units and a terminator. In 1252 each becomes one byte: 0x20AC maps to 0x80, while
    // 0x4E2D and the unpaired surrogate 0xD800 become '?'.
    const uint16_t text[] = {'C', 'a', 'f', 0xE9, ' ', 0x4E2D, ' ', 0x20AC, 0xD800, 0};
    char out[32];
    // A length of -1 means the input is zero-terminated, and the terminator is then counted in the
    // result, hence 10.
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, out, sizeof out, nullptr, nullptr);
    ASSERT_EQ(n, 10);
    EXPECT_STREQ(out, "Caf\xE9 ? \x80?");
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr), 10); // size query
    char small[4] = {'k', 'k', 'k', 'k'};
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, small, 4, nullptr, nullptr), 0);
    EXPECT_EQ(small[0], 'k'); // nothing written when it does not fit
    char utf8[32];
    EXPECT_EQ(platform_narrow_to_utf8("Caf\xE9", utf8, sizeof utf8), 5);
    EXPECT_STREQ(utf8, "Caf\xC3\xA9");
    EXPECT_EQ(platform_set_codepage("no-such-code-page"), PLATFORM_CODEPAGE_UNKNOWN);
    for (const char *wide_cp : {"UTF-16", "UTF-32", "UTF-7", "UTF-16LE", "CP037"})
        EXPECT_EQ(platform_set_codepage(wide_cp), PLATFORM_CODEPAGE_NOT_NARROW) << wide_cp;
    EXPECT_STREQ(platform_codepage_name(), "CP1252"); // unchanged
    ASSERT_EQ(platform_set_codepage("65001"), 0);
    // With an explicit count of 6 no terminator is converted or counted: 3 + 2 + 1 + 3 = 9 bytes.
    // The comparison below therefore passes the length.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, 6, out, sizeof out, nullptr, nullptr), 9);
    EXPECT_EQ(std::string(out, 9), "Caf\xC3\xA9 \xE4\xB8\xAD");
    // Cut after the last whole character that fits, terminated; a pair is one character.
    const uint16_t cut_me[] = {'a', 0xE9, 0xD83C, 0xDFB5, 0};
    char cut[8];
    // 'a' and the accented letter take 3 bytes and the pair 4 more, so the full text needs 8 with
    // its terminator. A capacity of 7 drops the pair whole; 8 just fits. The returned count leaves
    // the terminator out.
    EXPECT_EQ(platform_wide_to_narrow_cut(cut_me, cut, 7), 3);
    EXPECT_STREQ(cut, "a\xC3\xA9");
    EXPECT_EQ(platform_wide_to_narrow_cut(cut_me, cut, 8), 7);
}

} // namespace

TEST(TagLimit, ALimitPastTheTextSizeStoresNothing)
{
    // The conversion buffer holds TAG_TEXT_SIZE characters: a caller asking for more gets
    // nothing rather than an overflow.
    FLAC__StreamMetadata *block = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    ASSERT_NE(block, nullptr);
    const std::string long_title = "TITLE=" + std::string(700, 'x');
    // The entry only points into long_title. The append is told to copy, so the block owns its own
    // bytes and deleting it does not touch the string.
    FLAC__StreamMetadata_VorbisComment_Entry entry{static_cast<FLAC__uint32>(long_title.size()),
                                                   reinterpret_cast<FLAC__byte *>(const_cast<char *>(long_title.data()))};
    ASSERT_TRUE(FLAC__metadata_object_vorbiscomment_append_comment(block, entry, true));
    ASSERT_EQ(platform_set_codepage("1252"), 0);
    // The field is larger than each of these limits and the title longer still, so a refusal can
    // come only from the limit itself. The '#' fill shows that nothing was stored, not even a
    // terminator.
    for (int limit : {0, -1, TAG_TEXT_SIZE + 1, 512}) {
        char field[1024];
        std::memset(field, '#', sizeof field);
        EXPECT_FALSE(import_tag(block, "TITLE", field, limit)) << limit;
        EXPECT_EQ(field[0], '#') << limit;
    }
    // The largest accepted limit: the 700-character title is cut to TAG_TEXT_SIZE - 1 characters,
    // leaving the last byte for the terminator.
    char field[TAG_TEXT_SIZE];
    EXPECT_TRUE(import_tag(block, "TITLE", field, TAG_TEXT_SIZE));
    EXPECT_EQ(std::string(field), std::string(TAG_TEXT_SIZE - 1, 'x'));
    FLAC__metadata_object_delete(block);
}
