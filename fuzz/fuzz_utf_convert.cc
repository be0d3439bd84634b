// The UTF-8 <-> UTF-16 converters: the input is read both as UTF-8 and as
// UTF-16LE units, and each conversion must round-trip and stay within bounds.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "text/utf.h"

using cx::fuzz::check;

namespace {

// Every input goes through the converters twice, once as UTF-8 bytes and once as UTF-16 units. The
// results are judged by two models written here without the converters' help: a strict UTF-8
// validator, and a function giving the expected repair of lone surrogates. Ill-formed input must
// still convert to well-formed output, but only well-formed input has to come back unchanged.
bool high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Independent check of well-formed UTF-8 (RFC 3629).
bool well_formed_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
        unsigned char c = b(i);
        size_t n;
        // These bounds are narrowed for the second byte only and widened again after it. They
        // reject overlong forms (E0 9F, F0 8F), encoded surrogates (ED A0) and values above
        // U+10FFFF (F4 90).
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            n = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // i + n is the index of the sequence's last byte, so E2 82 alone gives 2 >= 2 and is
        // rejected as cut short.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char d = b(i + k);
            if (d < lo || d > hi) return false;
            lo = 0x80;
            hi = 0xBF;
        }
        i += n + 1;
    }
    return true;
}

// w with every unpaired surrogate replaced by U+FFFD.
std::u16string paired(std::u16string_view w) {
    std::u16string out(w);
    for (size_t i = 0; i < out.size(); ++i) {
        // For D800 D800 DC00 the first unit is replaced and the other two stay as a pair.
        if (high(out[i]) && i + 1 < out.size() && low(out[i + 1])) {
            ++i;
        } else if (high(out[i]) || low(out[i])) {
            out[i] = 0xFFFD;
        }
    }
    return out;
}

void check_utf8_input(std::string_view in) {
    std::u16string wide = cx::text::utf8_to_utf16(in);
    check(wide.size() <= in.size(), "more UTF-16 units than UTF-8 bytes");
    check(paired(wide) == wide, "UTF-8 conversion produced an unpaired surrogate");
    std::string back = cx::text::utf16_to_utf8(wide);
    check(well_formed_utf8(back), "UTF-16 conversion produced ill-formed UTF-8");
    if (well_formed_utf8(in)) check(back == in, "well-formed UTF-8 did not round-trip");
    check(cx::text::utf8_to_utf16(back) == wide, "converted text did not round-trip");

    // The bounded form: a prefix of the whole result, never a split pair,
    // and nothing written past cap (the buffer is exactly cap units).
    for (size_t cap : {size_t{0}, size_t{1}, wide.size() / 2, wide.size() > 0 ? wide.size() - 1 : 0, wide.size(),
                       wide.size() + 1}) {
        std::unique_ptr<char16_t[]> out(new char16_t[cap > 0 ? cap : 1]);
        size_t n = cx::text::utf8_to_utf16(in, out.get(), cap);
        check(n <= cap && n <= wide.size(), "bounded conversion wrote too much");
        check(std::u16string_view(out.get(), n) == std::u16string_view(wide).substr(0, n),
              "bounded conversion is not a prefix of the whole");
        if (cap >= wide.size()) check(n == wide.size(), "bounded conversion stopped early with room left");
        if (n < wide.size()) {
            check(!(n > 0 && high(out[n - 1])), "bounded conversion split a surrogate pair");
            // Stopping one unit short is allowed only before a pair: for D83D DE00 with a cap of
            // 1, n is 0 and the unit left out is a high surrogate.
            check(n == cap || (n + 1 == cap && high(wide[n])), "bounded conversion stopped with room left");
        }
    }
}

void check_utf16_input(std::u16string_view in) {
    std::string narrow = cx::text::utf16_to_utf8(in);
    check(well_formed_utf8(narrow), "UTF-16 conversion produced ill-formed UTF-8");
    check(cx::text::utf8_to_utf16(narrow) == paired(in), "UTF-16 did not round-trip");
    // The input may hold zeros of its own, so the expected length runs to the first zero, not to
    // the end; the added one guarantees that there is a zero to find.
    std::u16string terminated(in);
    terminated.push_back(0);
    check(cx::text::u16len(terminated.c_str()) == std::u16string_view(terminated.c_str()).size(),
          "u16len miscounted");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_utf8_input(std::string_view(reinterpret_cast<const char *>(data), size));
    // An odd last byte is dropped: 5 bytes make 2 units.
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    check_utf16_input(units);
    return 0;
}
