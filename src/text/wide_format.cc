/*
 * Formats printf-style text into a fixed buffer of char or char16_t, cutting it at a character
 * boundary when it does not fit. The public functions all run vformat_any, which copies plain text
 * to a sink, has parse_spec fill a spec for each conversion, and hands that spec to the put_
 * helper for the argument's kind. Parser and helpers draw on one shared argument list, so each
 * must take exactly the arguments its conversion calls for, in format order. The sink alone knows
 * the buffer's limit; finish() terminates the text and gives its length.
 */
#include "text/wide_format.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf.h"

namespace cx::text {
namespace {

// Wraps the argument list so helpers can take it by pointer (va_list may be
// an array type).
struct arg_list {
    va_list ap;
};

// Units at the end of s that begin a character the cut left incomplete.
size_t partial_tail(std::u16string_view s) {
    return !s.empty() && s.back() >= 0xD800 && s.back() <= 0xDBFF ? 1 : 0;
}

// Counts back over continuation bytes to the lead byte and compares the length it announces with
// the bytes present. For E2 82, n is 1 and need is 3, so both bytes are reported; a complete E2 82
// AC has n = 2 and gives 0.
size_t partial_tail(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && n < 4 && (static_cast<unsigned char>(s[s.size() - 1 - n]) & 0xC0) == 0x80) ++n;
    // Continuation bytes with no lead before them are left as they are.
    if (n == s.size()) return 0;
    auto lead = static_cast<unsigned char>(s[s.size() - 1 - n]);
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return need > n + 1 ? n + 1 : 0;
}

// Number of leading units of s that fit in max units without cutting a character.
size_t whole_prefix(std::u16string_view s, size_t max) {
    if (max >= s.size()) return s.size();
    return max - partial_tail(s.substr(0, max));
}

size_t whole_prefix(std::string_view s, size_t max) {
    if (max >= s.size()) return s.size();
    return max - partial_tail(s.substr(0, max));
}

// Bounded output that drops what does not fit and keeps one unit free for the terminator. finish()
// has to come last, as only it writes the NUL and trims a cut character.
template <typename T>
class sink {
public:
    sink(T *out, size_t cap) : out_(out), cap_(cap) {}

    void put(T c) {
        // With a cap of 4, units land at 0 to 2 and a fourth sets truncated_. With a cap of 0
        // nothing is ever stored.
        if (len_ + 1 < cap_) {
            out_[len_++] = c;
        } else {
            truncated_ = true;
        }
    }
    void put(std::basic_string_view<T> s) {
        for (T c : s) put(c);
    }
    // Stops at the first unit that does not fit: a width near INT_MAX would
    // otherwise spin through billions of units that are all dropped.
    void pad(T c, size_t n) {
        for (size_t i = 0; i < n && !truncated_; ++i) put(c);
    }

    size_t finish() {
        if (cap_ == 0) return 0;
        // Trims only after a cut, so text that ended by itself keeps its last unit whatever it is.
        // With a cap of 3, E2 82 AC stores two bytes, and both go here.
        if (truncated_) len_ -= partial_tail(std::basic_string_view<T>(out_, len_));
        out_[len_] = T(0);
        // The length stored, not the length the full text would need as snprintf returns it, so it
        // does not tell the caller of a cut.
        return len_;
    }

private:
    T *out_;
    size_t cap_;
    size_t len_ = 0;
    // Once set, later puts fail too, since len_ no longer grows: nothing can slip in after a gap.
    bool truncated_ = false;
};

enum class length { none, hh, h, l, ll, i32, i64, size, intmax, ptrdiff, long_double };

// A width of 0 means none. A precision of -1 means not given, which differs from 0: a zero integer
// then prints no digits.
struct spec {
    bool minus = false, plus = false, space = false, hash = false, zero = false;
    int width = 0;
    int precision = -1;
    length len = length::none;
    bool narrow_mod = false;  // 'h' on a string or character
    bool wide_mod = false;    // 'l' or 'w' on a string or character
};

// Width counts units of the output type, not characters, so a three-byte UTF-8 character uses up
// three. The '0' flag is not consulted: strings and characters are padded with spaces.
template <typename T>
void put_justified(sink<T> &out, const spec &sp, std::basic_string_view<T> body) {
    size_t width = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
    size_t fill = width > body.size() ? width - body.size() : 0;
    if (!sp.minus) out.pad(T(' '), fill);
    out.put(body);
    if (sp.minus) out.pad(T(' '), fill);
}

// A string argument of either width, converted to the output's width.
template <typename T>
void put_string(sink<T> &out, const spec &sp, bool wide_arg, const void *arg) {
    // Owns the text when the widths differ. body is only a view into it, so it must live until the
    // output is done.
    std::basic_string<T> converted;
    std::basic_string_view<T> body;
    if (arg == nullptr) {
        static constexpr T kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
        body = kNull;
    } else if (wide_arg) {
        auto *s = static_cast<const char16_t *>(arg);
        if constexpr (sizeof(T) == sizeof(char16_t)) {
            body = std::u16string_view(s, u16len(s));
        } else {
            converted = utf16_to_utf8(std::u16string_view(s, u16len(s)));
            body = converted;
        }
    } else {
        auto *s = static_cast<const char *>(arg);
        if constexpr (sizeof(T) == sizeof(char)) {
            body = std::string_view(s);
        } else {
            converted = utf8_to_utf16(std::string_view(s));
            body = converted;
        }
    }
    // Precision is applied after conversion, so it counts output units, and it shortens "(null)"
    // too. A character that would be cut is left out: %.4s of two three-byte characters gives just
    // the first.
    if (sp.precision >= 0) body = body.substr(0, whole_prefix(body, static_cast<size_t>(sp.precision)));
    put_justified(out, sp, body);
}

// A character argument of either width; a NUL is output like any other.
template <typename T>
void put_char(sink<T> &out, const spec &sp, bool wide_arg, int value) {
    std::basic_string<T> body;
    if (wide_arg) {
        char16_t c = static_cast<char16_t>(value);
        if constexpr (sizeof(T) == sizeof(char16_t)) {
            body.assign(1, c);
        } else {
            // A single unit cannot carry a surrogate pair, so half of one becomes U+FFFD. So does
            // a lone byte of 0x80 or above in the opposite direction.
            body = utf16_to_utf8(std::u16string_view(&c, 1));
        }
    } else {
        char c = static_cast<char>(value);
        if constexpr (sizeof(T) == sizeof(char)) {
            body.assign(1, c);
        } else {
            body = utf8_to_utf16(std::string_view(&c, 1));
        }
    }
    put_justified(out, sp, std::basic_string_view<T>(body));
}

// Lays out padding, sign or prefix, zeros and digits from a magnitude and a separate sign. %+06d
// of 42 has body 3 and fill 3 and gives +00042; %8.3d of 5 has zeros 2 and fill 5 and gives five
// spaces and 005.
template <typename T>
void put_integer(sink<T> &out, const spec &sp, uint64_t magnitude, bool negative, unsigned base, bool upper,
                 bool is_signed) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Filled from the lowest digit up and emitted backwards. A 64-bit value takes at most 22 octal
    // digits, and precision zeros go straight to the sink, so a large precision cannot overrun it.
    char buf[80];
    size_t n = 0;
    for (uint64_t v = magnitude; v != 0; v /= base) buf[n++] = digits[v % base];
    // A zero value produces no digits in the loop above. The default precision of 1 supplies its
    // single 0; an explicit 0 leaves it blank.
    size_t precision = sp.precision >= 0 ? static_cast<size_t>(sp.precision) : 1;
    size_t zeros = precision > n ? precision - n : 0;
    // '#' adds an octal leading 0 only where precision has not already given one. It also makes
    // %#.0o of 0 print 0.
    if (base == 8 && sp.hash && zeros == 0 && (n == 0 || buf[n - 1] != '0')) zeros = 1;

    T head[3];
    size_t head_len = 0;
    if (is_signed) {
        if (negative) {
            head[head_len++] = T('-');
        } else if (sp.plus) {
            head[head_len++] = T('+');
        } else if (sp.space) {
            head[head_len++] = T(' ');
        }
    }
    if (base == 16 && sp.hash && magnitude != 0) {
        head[head_len++] = T('0');
        head[head_len++] = T(upper ? 'X' : 'x');
    }
    size_t body = head_len + zeros + n;
    size_t width = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
    size_t fill = width > body ? width - body : 0;
    // As in C, '-' and an explicit precision each switch off the '0' flag.
    bool zero_fill = sp.zero && !sp.minus && sp.precision < 0;
    if (!sp.minus && !zero_fill) out.pad(T(' '), fill);
    out.put(std::basic_string_view<T>(head, head_len));
    if (zero_fill) out.pad(T('0'), fill);
    out.pad(T('0'), zeros);
    while (n > 0) out.put(T(buf[--n]));
    if (sp.minus) out.pad(T(' '), fill);
}

// va_arg must name the type passed after promotion, or later arguments may be misread as well.
// char and short arrive as int and are narrowed here: %hhd of 300 prints 44.
int64_t signed_arg(arg_list *args, length len) {
    switch (len) {
        case length::hh:
            return static_cast<signed char>(va_arg(args->ap, int));
        case length::h:
            return static_cast<short>(va_arg(args->ap, int));
        case length::l:
            return va_arg(args->ap, long);
        case length::ll:
        case length::i64:
            return va_arg(args->ap, long long);
        case length::size:
            return static_cast<int64_t>(va_arg(args->ap, ptrdiff_t));  // ssize_t
        case length::intmax:
            return va_arg(args->ap, intmax_t);
        case length::ptrdiff:
            return va_arg(args->ap, ptrdiff_t);
        // Covers i32 and a misplaced 'L' as well as no modifier.
        default:
            return va_arg(args->ap, int);
    }
}

uint64_t unsigned_arg(arg_list *args, length len) {
    switch (len) {
        case length::hh:
            return static_cast<unsigned char>(va_arg(args->ap, unsigned));
        case length::h:
            return static_cast<unsigned short>(va_arg(args->ap, unsigned));
        case length::l:
            return va_arg(args->ap, unsigned long);
        case length::ll:
        case length::i64:
            return va_arg(args->ap, unsigned long long);
        case length::size:
            return va_arg(args->ap, size_t);
        case length::intmax:
            return va_arg(args->ap, uintmax_t);
        case length::ptrdiff:
            return static_cast<uint64_t>(va_arg(args->ap, ptrdiff_t));
        default:
            return va_arg(args->ap, unsigned);
    }
}

// Floating conversions through the C library, with the spec rebuilt.
template <typename T>
void put_floating(sink<T> &out, const spec &sp, char conv, arg_list *args) {
    std::string f = "%";
    if (sp.minus) f += '-';
    if (sp.plus) f += '+';
    if (sp.space) f += ' ';
    if (sp.hash) f += '#';
    if (sp.zero) f += '0';
    if (sp.width > 0) f += std::to_string(sp.width);
    if (sp.precision >= 0) f += '.' + std::to_string(sp.precision);
    std::vector<char> text(64);
    // f is built above from the parsed flags, width and precision alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    auto print = [&](auto v) {
        // snprintf returns the full length without the NUL, so a result of 64 or more means the
        // text was cut, and the second run gets one byte more than that. v is already a value, so
        // repeating the call does not read the argument list again.
        int n = std::snprintf(text.data(), text.size(), f.c_str(), v);
        if (n >= 0 && static_cast<size_t>(n) >= text.size()) {
            text.resize(static_cast<size_t>(n) + 1);
            n = std::snprintf(text.data(), text.size(), f.c_str(), v);
        }
        return n;
    };
#pragma GCC diagnostic pop
    int n;
    if (sp.len == length::long_double) {
        // The conversion must be complete before print runs; the lambda holds f by reference and
        // so sees these additions.
        f += 'L';
        f += conv;
        n = print(va_arg(args->ap, long double));
    } else {
        f += conv;
        n = print(va_arg(args->ap, double));
    }
    // A negative n, from a failed snprintf, writes nothing.
    for (int i = 0; i < n; ++i) out.put(T(static_cast<unsigned char>(text[static_cast<size_t>(i)])));
}

// Reads the flags, width, precision and length of one conversion at p (just
// past the '%'); returns the position of the conversion character.
template <typename T>
const T *parse_spec(const T *p, spec &sp, arg_list *args) {
    // A '0' is a flag only here, ahead of the width: %010d sets the flag and then reads a width of
    // 10.
    for (;; ++p) {
        if (*p == T('-')) {
            sp.minus = true;
        } else if (*p == T('+')) {
            sp.plus = true;
        } else if (*p == T(' ')) {
            sp.space = true;
        } else if (*p == T('#')) {
            sp.hash = true;
        } else if (*p == T('0')) {
            sp.zero = true;
        } else {
            break;
        }
    }
    auto number = [&p] {
        int v = 0;
        while (*p >= T('0') && *p <= T('9')) {
            // Once v reaches 100000000, further digits are consumed but ignored. The largest
            // result, 999999999, fits an int.
            if (v < 100000000) v = v * 10 + static_cast<int>(*p - T('0'));
            ++p;
        }
        return v;
    };
    if (*p == T('*')) {
        ++p;
        int w = va_arg(args->ap, int);
        if (w < 0) {
            sp.minus = true;
            // The negation of INT32_MIN does not fit an int, so the nearest width is taken.
            w = w == INT32_MIN ? INT32_MAX : -w;
        }
        sp.width = w;
    } else {
        sp.width = number();
    }
    if (*p == T('.')) {
        ++p;
        if (*p == T('*')) {
            ++p;
            int prec = va_arg(args->ap, int);
            // A negative argument counts as no precision, whereas a bare '.' reads as 0 in the
            // branch below.
            sp.precision = prec < 0 ? -1 : prec;
        } else {
            sp.precision = number();
        }
    }
    auto at = [&p](const char *s) {
        // Stops at the first mismatch, so it never looks beyond the format's NUL.
        for (size_t i = 0; s[i] != '\0'; ++i)
            if (p[i] != T(s[i])) return false;
        return true;
    };
    // Longer modifiers are tried before their own prefixes: with "h" first, %hhd would be left
    // with an 'h' as its conversion. The same holds for "ll" and for "I64" and "I32" before "I".
    if (at("hh")) {
        sp.len = length::hh;
        p += 2;
    } else if (at("h")) {
        sp.len = length::h;
        sp.narrow_mod = true;
        p += 1;
    } else if (at("ll")) {
        sp.len = length::ll;
        p += 2;
    } else if (at("l")) {
        sp.len = length::l;
        sp.wide_mod = true;
        p += 1;
    } else if (at("w")) {
        // Marks only text as wide; len stays none, so %wd reads an int.
        sp.wide_mod = true;
        p += 1;
    } else if (at("I64")) {
        sp.len = length::i64;
        p += 3;
    } else if (at("I32")) {
        sp.len = length::i32;
        p += 3;
    } else if (at("I")) {
        sp.len = length::size;
        p += 1;
    } else if (at("z")) {
        sp.len = length::size;
        p += 1;
    } else if (at("j")) {
        sp.len = length::intmax;
        p += 1;
    } else if (at("t")) {
        sp.len = length::ptrdiff;
        p += 1;
    } else if (at("L")) {
        sp.len = length::long_double;
        p += 1;
    }
    return p;
}

template <typename T>
size_t vformat_any(T *out, size_t cap, const T *format, va_list ap) {
    sink<T> s(out, cap);
    if (format == nullptr) return s.finish();
    constexpr bool kWideFormat = sizeof(T) == sizeof(char16_t);
    // A copy leaves the caller's list where it was. The helpers advance this one through its
    // address, which keeps them in step with each other.
    arg_list args;
    va_copy(args.ap, ap);
    for (const T *p = format; *p != T(0);) {
        if (*p != T('%')) {
            s.put(*p++);
            continue;
        }
        const T *start = p++;
        if (*p == T('%')) {
            s.put(*p++);
            continue;
        }
        spec sp;
        p = parse_spec(p, sp, &args);
        T conv = *p;
        // The format ended inside a conversion: everything from the '%' is output as it stands, so
        // "5%" prints in full.
        if (conv == T(0)) {
            s.put(std::basic_string_view<T>(start, static_cast<size_t>(p - start)));
            break;
        }
        ++p;
        // Without a modifier, 's'/'c' take the format's width and 'S'/'C' the other.
        auto wide_arg = [&](bool upper) {
            // A modifier overrides the letter's case: %hS reads char and %ls reads char16_t in
            // formats of either width.
            if (sp.narrow_mod) return false;
            if (sp.wide_mod) return true;
            return upper ? !kWideFormat : kWideFormat;
        };
        switch (conv) {
            case T('s'):
            case T('S'):
                put_string(s, sp, wide_arg(conv == T('S')), va_arg(args.ap, const void *));
                break;
            case T('c'):
            case T('C'):
                put_char(s, sp, wide_arg(conv == T('C')), va_arg(args.ap, int));
                break;
            case T('d'):
            case T('i'): {
                int64_t v = signed_arg(&args, sp.len);
                // Negating in unsigned arithmetic stays defined for INT64_MIN, whose magnitude is
                // 2^63.
                uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                put_integer(s, sp, magnitude, v < 0, 10, false, true);
                break;
            }
            case T('u'):
                put_integer(s, sp, unsigned_arg(&args, sp.len), false, 10, false, false);
                break;
            case T('x'):
            case T('X'):
                put_integer(s, sp, unsigned_arg(&args, sp.len), false, 16, conv == T('X'), false);
                break;
            case T('o'):
                put_integer(s, sp, unsigned_arg(&args, sp.len), false, 8, false, false);
                break;
            case T('p'): {
                spec ps = sp;
                // Replaces any precision in the format with the pointer's full count of hex
                // digits, 16 for an 8-byte pointer. Having a precision also makes '0' ineffective,
                // so extra width is filled with spaces.
                ps.precision = static_cast<int>(2 * sizeof(void *));
                auto v = reinterpret_cast<uintptr_t>(va_arg(args.ap, void *));
                put_integer(s, ps, v, false, 16, true, false);
                break;
            }
            case T('f'):
            case T('F'):
            case T('e'):
            case T('E'):
            case T('g'):
            case T('G'):
            case T('a'):
            case T('A'):
                put_floating(s, sp, static_cast<char>(conv), &args);
                break;
            // Nothing is stored through the pointer, but it is still taken so that the arguments
            // after it stay in step.
            case T('n'):
                (void)va_arg(args.ap, void *);
                break;
            default:
                // An unknown conversion is copied out unchanged and takes no argument beyond those
                // its '*' fields have read.
                s.put(std::basic_string_view<T>(start, static_cast<size_t>(p - start)));
                break;
        }
    }
    va_end(args.ap);
    return s.finish();
}

}  // namespace

// With a cap of 0, out is not touched. Otherwise it is terminated, even for a null format, which
// gives an empty string.
size_t vformat(char16_t *out, size_t cap, const char16_t *format, va_list args) noexcept {
    return vformat_any(out, cap, format, args);
}

size_t vformat(char *out, size_t cap, const char *format, va_list args) noexcept {
    return vformat_any(out, cap, format, args);
}

// A variable argument list cannot be passed on as such, so it is opened here, read through the
// copy in vformat_any and closed here again.
size_t format(char16_t *out, size_t cap, const char16_t *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    size_t n = vformat_any(out, cap, format, args);
    va_end(args);
    return n;
}

size_t format(char *out, size_t cap, const char *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    size_t n = vformat_any(out, cap, format, args);
    va_end(args);
    return n;
}

}  // namespace cx::text
