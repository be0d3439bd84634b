// UTF-8 <-> UTF-16 conversion for the library's wide ("W") text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cx::text {

// Length in code units of a NUL-terminated UTF-16 string (0 for null).
size_t u16len(const char16_t *s);

// Converts UTF-8 to UTF-16 into out, writing at most cap code units and never
// splitting a surrogate pair; ill-formed input becomes U+FFFD. Returns the
// number of units written. No terminator is added.
size_t utf8_to_utf16(std::string_view in, char16_t *out, size_t cap);
std::u16string utf8_to_utf16(std::string_view in);

// Converts UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view in);

}  // namespace cx::text
