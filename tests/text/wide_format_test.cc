// printf-style formatting with the Windows conventions for wide and narrow formats.
#include "text/wide_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "text/utf.h"

namespace cx::text {
namespace {

// Formats into a roomy buffer; wide output comes back as UTF-8 for readable
// comparisons.
template <typename T>
std::string F(const T *fmt, ...) {
    T buf[512];
    va_list args;
    va_start(args, fmt);
    size_t n = vformat(buf, 512, fmt, args);
    va_end(args);
    std::basic_string<T> out(buf, n);
    // Reading buf as a C string stops at the first terminator, so its length equals n only if the
    // terminator directly follows the output.
    EXPECT_EQ(n, std::basic_string<T>(buf).size()) << "terminator not after the output";
    if constexpr (sizeof(T) == sizeof(char)) {
        return out;
    } else {
        return utf16_to_utf8(out);
    }
}

TEST(WideFormat, StringsAndCharactersFollowTheWideConventions) {
    EXPECT_EQ(F(u"[%s|%ws|%ls]", u"a", u"b", u"c"), "[a|b|c]");
    // In a wide format both %hs and %S take a narrow string. Its bytes are read as UTF-8, so c3 a9
    // goes through as one character and comes back as the same two bytes.
    EXPECT_EQ(F(u"[%hs|%S]", "narrow", "caf\xc3\xa9"), "[narrow|caf\xc3\xa9]");
    EXPECT_EQ(F(u"%ws()--> msg =\n%s---\n", u"CryptdFipsEnterErrorMode", u"x\n"),
              "CryptdFipsEnterErrorMode()--> msg =\nx\n---\n");
    EXPECT_EQ(F(u"%c%wc%hc%C", u'\u00e9', u'w', 'h', 'N'), "\xc3\xa9whN");
    EXPECT_EQ(F(u"%s", u"\U0001F600"), "\xf0\x9f\x98\x80");
    EXPECT_EQ(F(u"[%s|%hs]", static_cast<const char16_t *>(nullptr), static_cast<const char *>(nullptr)),
              "[(null)|(null)]");
    // The star takes its precision, 3, from the argument before the string, so "abcdef" is cut to
    // "abc".
    EXPECT_EQ(F(u"[%6s|%-6s|%.2s|%.*hs]", u"ab", u"ab", u"abcdef", 3, "abcdef"), "[    ab|ab    |ab|abc]");
}

TEST(WideFormat, NarrowFormatsTakeWideStringsThroughCapitalAndModifiers) {
    // The capital letter switches to the other width: here %S takes a wide string, while in a wide
    // format it takes a narrow one.
    EXPECT_EQ(F("[%s|%hs|%S|%ls|%ws]", "a", "b", u"c", u"d\u00e9", u"e"), "[a|b|c|d\xc3\xa9|e]");
    EXPECT_EQ(F("%c%C%lc%wc%hc", 'a', u'\u00e9', u'l', u'w', 'h'), "a\xc3\xa9lwh");
    EXPECT_EQ(F("%S", static_cast<const char16_t *>(nullptr)), "(null)");
    // Precision never cuts a character in two.
    EXPECT_EQ(F("[%.2S]", u"a\u00e9"), "[a]");
}

TEST(WideFormat, Integers) {
    // The sign counts towards the width: -42 under %05d gets two zeros after the minus, five
    // characters in all.
    EXPECT_EQ(F(u"%d|%i|%u|%5d|%-5d|%05d|%+d|% d", 42, -7, 3000000000u, 42, 42, -42, 5, 5),
              "42|-7|3000000000|   42|42   |-0042|+5| 5");
    // Zero gets no 0x prefix, and %#o prints it as a single 0 rather than two.
    EXPECT_EQ(F(u"%x|%X|%#x|%#X|%o|%#o|%#x|%#o", 255, 255, 255, 255, 8, 8, 0, 0), "ff|FF|0xff|0XFF|10|010|0|0");
    // A precision of 0 prints the value 0 as nothing. In %08.3d the precision turns the zero flag
    // off, so 007 is padded with five spaces.
    EXPECT_EQ(F(u"%.3d|%.0d|%5.3d|%-+6d|%08.3d", 7, 0, 7, 7, 7), "007||  007|+7    |     007");
    // A negative star width means left-justify in its absolute value, so -3 gives "7" and two
    // spaces.
    EXPECT_EQ(F(u"%*d|%-*d|%*d", 4, 7, 3, 7, -3, 7), "   7|7  |7  ");
    // The short modifiers cut the argument down: 65537 modulo 65536 and 257 modulo 256 are both 1.
    EXPECT_EQ(F(u"%hd|%hhu|%hu", 65537, 257, 65535 + 2), "1|1|1");
    // The minimum values have no positive counterpart in their own type, so a plain negation
    // before printing the digits would overflow.
    EXPECT_EQ(F(u"%d|%lld|%I64d", INT_MIN, LLONG_MIN, static_cast<long long>(-1)),
              "-2147483648|-9223372036854775808|-1");
    EXPECT_EQ(F(u"%llu|%I64u|%I64x|%zu|%Iu", ULLONG_MAX, 1ull << 40, 0xABCDEFull, static_cast<size_t>(12),
                static_cast<size_t>(13)),
              "18446744073709551615|1099511627776|abcdef|12|13");
    // "l" is the platform's long: 64 bits on Linux, 32 on Windows.
    EXPECT_EQ(F(u"%ld|%lu", LONG_MIN, ULONG_MAX), std::to_string(LONG_MIN) + "|" + std::to_string(ULONG_MAX));
    EXPECT_EQ(F(u"%I32d|%I32u", -5, 5u), "-5|5");
    EXPECT_EQ(F("[%5u,%5u]", 431u, 88u), "[  431,   88]");
    EXPECT_EQ(F("[%5u]", 1234567u), "[1234567]");
}

TEST(WideFormat, PointersPercentFloatsAndOddConversions) {
    void *p = reinterpret_cast<void *>(static_cast<uintptr_t>(0x12AB));
    // Pointers print at full width, in capitals and without 0x. With 8-byte pointers that is 16
    // digits: 12 zeros, then 12AB.
    std::string hex(2 * sizeof(void *) - 4, '0');
    EXPECT_EQ(F(u"%p", p), hex + "12AB");
    EXPECT_EQ(F("%p", p), hex + "12AB");
    EXPECT_EQ(F(u"100%% %d", 1), "100% 1");
    EXPECT_EQ(F(u"%.2f|%e|%g", 3.14159, 1.5, 0.25), "3.14|1.500000e+00|0.25");
    EXPECT_EQ(F("%8.3f|", -2.5), "  -2.500|");
    int ignored = 0;
    // %n uses up its pointer argument but stores nothing. If it didn't use it up, %d would not
    // receive the 5.
    EXPECT_EQ(F(u"a%nb%d", &ignored, 5), "ab5");
    EXPECT_EQ(ignored, 0);
    // An unknown conversion is copied as it stands and takes no argument, so the 3 is still there
    // for %d.
    EXPECT_EQ(F(u"%y|%d", 3), "%y|3");
    EXPECT_EQ(F(u"end%"), "end%");
    EXPECT_EQ(F(u"end%-5"), "end%-5");
}

TEST(WideFormat, TruncationAlwaysTerminatesAndKeepsCharactersWhole) {
    char16_t w[8];
    std::fill(std::begin(w), std::end(w), u'#');
    // The capacity includes the terminator, so 5 leaves room for 4 units. The result is what was
    // written, not the 8 the full text would need.
    EXPECT_EQ(format(w, 5, u"%s", u"abcdefgh"), 4u);
    EXPECT_EQ(std::u16string(w), u"abcd");
    EXPECT_EQ(format(w, 4, u"ab%s", u"\U0001F600"), 2u);  // the pair does not fit whole
    EXPECT_EQ(std::u16string(w), u"ab");
    EXPECT_EQ(format(w, 1, u"abc"), 0u);
    EXPECT_EQ(w[0], u'\0');
    w[0] = u'#';
    // With no capacity not even the terminator may be written, so the marker has to survive.
    EXPECT_EQ(format(w, 0, u"abc"), 0u);
    EXPECT_EQ(w[0], u'#');
    EXPECT_EQ(format(w, 8, static_cast<const char16_t *>(nullptr)), 0u);
    EXPECT_EQ(w[0], u'\0');

    char n[8];
    EXPECT_EQ(format(n, 8, "%s", "abcdefghij"), 7u);
    EXPECT_EQ(std::string(n), "abcdefg");
    EXPECT_EQ(format(n, 6, "abcd%S", u"\u00e9"), 4u);  // two bytes, one fits
    EXPECT_EQ(std::string(n), "abcd");
    // The euro sign takes three bytes: 3 + 3 and the terminator fill 7 exactly. With a capacity of
    // 6, below, the whole character is dropped.
    EXPECT_EQ(format(n, 7, "abc%S", u"\u20ac"), 6u);
    EXPECT_EQ(std::string(n), "abc\xe2\x82\xac");
    EXPECT_EQ(format(n, 6, "abc%S", u"\u20ac"), 3u);
    EXPECT_EQ(std::string(n), "abc");

    // A width far beyond the buffer: the padding is cut like any output.
    EXPECT_EQ(format(n, 8, "%*d", INT_MAX, 42), 7u);
    EXPECT_EQ(std::string(n), "       ");
    // Left-justified, the digits come first and five spaces fill the rest; the '|' is never
    // reached.
    EXPECT_EQ(format(n, 8, "%-*d|", INT_MAX, 42), 7u);
    EXPECT_EQ(std::string(n), "42     ");
    EXPECT_EQ(format(w, 8, u"%999999999s", u"x"), 7u);
    EXPECT_EQ(std::u16string(w), u"       ");
}

}  // namespace
}  // namespace cx::text
