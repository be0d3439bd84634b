/*
 * Converts text between UTF-8 and UTF-16, putting U+FFFD in place of ill-formed input instead of
 * failing. Both directions work one code point at a time: decode_utf8 feeds the loop that writes
 * UTF-16 units, and the UTF-16 loop joins surrogate pairs before append_utf8 encodes them. The
 * overload returning a string sizes its buffer for the worst case, runs the bounded one and
 * shrinks the result.
 */
#include "text/utf.h"

namespace cx::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value from s at i, advancing i; ill-formed sequences
// (overlong, surrogates, beyond U+10FFFF, truncated) yield U+FFFD for their
// maximal invalid prefix.
char32_t decode_utf8(std::string_view s, size_t &i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i++);
    if (b0 < 0x80) return b0;
    int extra;
    char32_t cp;
    // Range allowed for the next continuation byte. Only the first one is ever narrowed: E0 and F0
    // raise lo to shut out overlong forms, ED lowers hi to shut out surrogates, and F4 lowers it
    // to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return kReplacement;
    }
    for (int k = 0; k < extra; ++k) {
        if (i >= s.size()) return kReplacement;
        unsigned char b = byte(i);
        // The offending byte is not consumed, so the next call decodes it afresh: E2 82 41 gives
        // U+FFFD and then 'A'.
        if (b < lo || b > hi) return kReplacement;
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

void append_utf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

size_t u16len(const char16_t *s) {
    size_t n = 0;
    if (s != nullptr)
        while (s[n] != 0) ++n;
    return n;
}

size_t utf8_to_utf16(std::string_view in, char16_t *out, size_t cap) {
    size_t n = 0, i = 0;
    while (i < in.size()) {
        char32_t cp = decode_utf8(in, i);
        if (cp < 0x10000) {
            // Conversion ends at the first character that does not fit, even if a later one would.
            if (n + 1 > cap) break;
            out[n++] = static_cast<char16_t>(cp);
        } else {
            if (n + 2 > cap) break;
            // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200,
            // give DE00.
            cp -= 0x10000;
            out[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
    }
    return n;
}

std::u16string utf8_to_utf16(std::string_view in) {
    std::u16string out(in.size(), u'\0');  // never more units than bytes
    out.resize(utf8_to_utf16(in, out.data(), out.size()));
    return out;
}

std::string utf16_to_utf8(std::u16string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        // The bound on i + 1 makes a high surrogate at the very end count as unpaired.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace cx::text
