/* The process's active code page and the UTF-16 to narrow text conversion of the operating system. */
#ifndef PLATFORM_CODEPAGE_H
#define PLATFORM_CODEPAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLATFORM_API __attribute__((visibility("default")))

#define CP_ACP 0
#define CP_UTF8 65001

#define PLATFORM_CODEPAGE_UNKNOWN (-1)
#define PLATFORM_CODEPAGE_NOT_NARROW (-2)

/* Sets the active code page: a number ("1252", "65001") or a name iconv knows ("ISO-8859-15").
   Only narrow encodings that keep ASCII as it is can be active code pages, as on Windows.
   Returns 0, PLATFORM_CODEPAGE_UNKNOWN, or PLATFORM_CODEPAGE_NOT_NARROW (UTF-16, UTF-32, UTF-7,
   EBCDIC and the like); the active one is then unchanged. A null or empty name goes back to the
   locale's character set. Call before files are opened. */
PLATFORM_API int platform_set_codepage(const char *codepage);

/* iconv's name for the active code page: the one set, else the locale's character set, where
   the C and POSIX locales' ASCII means UTF-8. */
PLATFORM_API const char *platform_codepage_name(void);

/* UTF-16 to narrow text, as the operating system converts it: wide_len -1 converts up to and
   including the terminating zero unit. Characters the code page lacks become their best fit,
   else default_char (or "?"). out_size 0 asks for the bytes needed. Returns the bytes written,
   or 0 when out is too small (nothing is written then) or the code page is unknown. */
PLATFORM_API int WideCharToMultiByte(unsigned code_page, unsigned long flags, const uint16_t *wide,
                                     int wide_len, char *out, int out_size, const char *default_char,
                                     int *used_default);

/* UTF-16 text (zero-terminated) into out as narrow text in the active code page, converted as
   WideCharToMultiByte converts it, and cut after the last whole character that fits in
   out_size - 1 bytes; always terminated. The work is bounded by out_size, not by the text.
   Returns the bytes written without the terminator, or -1 when the code page is unknown. */
PLATFORM_API int platform_wide_to_narrow_cut(const uint16_t *wide, char *out, int out_size);

/* Narrow text in the active code page to UTF-8, terminated, cut at a character boundary when
   out is too small. Returns the bytes written without the terminator, or -1 on failure. */
PLATFORM_API int platform_narrow_to_utf8(const char *narrow, char *out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif
