// printf-style formatting with the Windows conventions the library's texts
// are written in, for UTF-16 (char16_t) and UTF-8 formats.
//
// String and character arguments: in a wide format "%s", "%ls", "%ws" take a
// char16_t string and "%hs", "%S" a UTF-8 one; in a narrow format "%s", "%hs"
// take a UTF-8 string and "%S", "%ls", "%ws" a char16_t one ("%c" and its
// modifiers alike). Strings of the other width are converted. A null string
// prints "(null)".
//
// Integers: d i u x X o with the flags "-+ #0", width, precision ('*' too)
// and the lengths hh h l ll I32 I64 I z j t; "l" is the platform's long. "%p"
// prints the address as upper-case hex digits, zero-padded to the pointer's
// width. Floating conversions (f e g a) follow the C library. "%n" consumes
// its pointer and writes nothing. An unknown conversion is copied as text.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace cx::text {

// Formats into out, writing at most cap - 1 units and always a terminator
// (nothing when cap is 0); output that does not fit is cut, never in the
// middle of a character. A null format counts as empty. Returns the number of
// units written, terminator excluded.
size_t vformat(char16_t *out, size_t cap, const char16_t *format, va_list args) noexcept;
size_t format(char16_t *out, size_t cap, const char16_t *format, ...) noexcept;
size_t vformat(char *out, size_t cap, const char *format, va_list args) noexcept;
size_t format(char *out, size_t cap, const char *format, ...) noexcept;

}  // namespace cx::text
