// The FIPS mode flag, the host callback table and its forwarders, and the
// informational exports, as a host sees them.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cxcrypt.h"

namespace {

// Each callback overwrites these and none appends, so they show the last call alone. A test that
// expects no call clears g_seen first, or text from an earlier call would still stand there.
std::string g_seen;       // what the last callback formatted
std::u16string g_seen_w;  // what the last wide callback received

// The prefix tells which slot ran, and the formatted text shows that the arguments arrived whole.
// The five callbacks return five different non-zero values, so a result identifies its callback
// and cannot be taken for the 0 of an empty slot.
int32_t log_a(const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    g_seen = std::string("LogA:") + buf;
    return -7;
}

int32_t msg_a(const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    g_seen = std::string("MsgA:") + buf;
    return 42;
}

// Wide callbacks: the format is passed through; count and echo the arguments
// the test sends (a wide string, an int and a double).
int32_t log_w(const char16_t *format, ...) {
    va_list ap;
    va_start(ap, format);
    // Read whatever the format says: a call that reaches this callback must pass exactly these
    // three types in this order, as va_arg cannot check them.
    const char16_t *s = va_arg(ap, const char16_t *);
    int n = va_arg(ap, int);
    double d = va_arg(ap, double);
    va_end(ap);
    g_seen_w = std::u16string(format) + u"|" + s;
    g_seen = "LogW:" + std::to_string(n) + ":" + std::to_string(d);
    return -1;
}

int32_t msg_w(const char16_t *format, ...) {
    g_seen_w = format;
    g_seen = "MsgW";
    return 3;
}

int32_t enter_error_mode(const char16_t *message) {
    g_seen_w = message;
    g_seen = "EnterErrorMode";
    return -123456;
}

// Filled by position, so the order must stay that of the record's fields: error mode, LogA, LogW,
// MsgA, MsgW.
constexpr CypFipsModeHandler kAll = {enter_error_mode, log_a, log_w, msg_a, msg_w};

// Needs a process in which no handler is registered yet, so it stands before the tests that
// register one and leave it in place.
TEST(Forwarders, EmptySlotsReturnZeroAndCallNothing) {
    g_seen.clear();
    EXPECT_EQ(CypFipsEnterErrorMode(u"x"), 0);
    EXPECT_EQ(CypFipsLogA("%d", 1), 0);
    EXPECT_EQ(CypFipsLogW(u"%d", 1), 0);
    EXPECT_EQ(CypFipsMsgA("%s", "a"), 0);
    EXPECT_EQ(CypFipsMsgW(u"x"), 0);
    EXPECT_EQ(g_seen, "");
}

TEST(Forwarders, VariadicArgumentsPassThroughUnchanged) {
    ASSERT_EQ(CypFipsSetFipsModeHandler(&kAll), 0);
    // More integers and doubles than fit in registers, so some go on the stack.
    EXPECT_EQ(CypFipsLogA("%d %u %lld %s %.3f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.2f %x %c %s", -5, 4000000000u,
                          -9000000000LL, "text", 3.25, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, -8.5, 0xbeefu, 'z',
                          "end"),
              -7);
    // With the x86-64 System V convention, six integer registers take the format through 0xbeef,
    // leaving 'z' and "end" for the stack; eight floating-point registers take 3.25 through 7.0,
    // leaving -8.5.
    EXPECT_EQ(g_seen, "LogA:-5 4000000000 -9000000000 text 3.250 1.0 2.0 3.0 4.0 5.0 6.0 7.0 -8.50 beef z end");
    EXPECT_EQ(CypFipsMsgA("%s=%d", "answer", 42), 42);
    EXPECT_EQ(g_seen, "MsgA:answer=42");
    EXPECT_EQ(CypFipsLogW(u"fmt", u"wide", 17, 2.5), -1);
    EXPECT_EQ(g_seen, "LogW:17:2.500000");
    EXPECT_EQ(g_seen_w, u"fmt|wide");
    EXPECT_EQ(CypFipsMsgW(u"hello"), 3);
    EXPECT_EQ(g_seen_w, u"hello");
    EXPECT_EQ(CypFipsEnterErrorMode(u"DRBG continuous test failed (-1)\n"), -123456);
    EXPECT_EQ(g_seen_w, u"DRBG continuous test failed (-1)\n");
}

TEST(Forwarders, RegistrationReplacesAllFiveSlots) {
    // Differs from the full table in one slot: if null slots were skipped at registration, an
    // older LogW would still answer with -1.
    CypFipsModeHandler no_log_w = kAll;
    no_log_w.LogW = nullptr;
    CypFipsSetFipsModeHandler(&no_log_w);
    g_seen.clear();
    EXPECT_EQ(CypFipsLogW(u"x", u"y", 1, 1.0), 0);
    EXPECT_EQ(g_seen, "");
    EXPECT_EQ(CypFipsMsgW(u"m"), 3);
    EXPECT_EQ(CypFipsLogA("a"), -7);

    CypFipsModeHandler only_msg_a = {nullptr, nullptr, nullptr, msg_a, nullptr};
    CypFipsSetFipsModeHandler(&only_msg_a);
    g_seen.clear();
    EXPECT_EQ(CypFipsLogA("a"), 0);
    EXPECT_EQ(CypFipsEnterErrorMode(u"e"), 0);
    EXPECT_EQ(CypFipsMsgW(u"m"), 0);
    EXPECT_EQ(g_seen, "");
    EXPECT_EQ(CypFipsMsgA("b"), 42);

    // The caller's record need not outlive the call.
    {
        CypFipsModeHandler temp = kAll;
        CypFipsSetFipsModeHandler(&temp);
        // Wiped after registration: a library that kept the pointer would now find null slots, and
        // the call below would give 0, not 3.
        std::memset(&temp, 0, sizeof temp);
    }
    EXPECT_EQ(CypFipsMsgW(u"m"), 3);
}

TEST(FipsMode, FlagHoldsOnlyZeroOrOne) {
    EXPECT_EQ(CypFipsIsFipsModeEnabled(), 0);
    CypFipsSetFipsModeEnabled(2);
    EXPECT_EQ(CypFipsIsFipsModeEnabled(), 1);
    CypFipsSetFipsModeEnabled(-1);
    EXPECT_EQ(CypFipsIsFipsModeEnabled(), 1);
    // Also leaves the flag off for whatever runs later in this process.
    CypFipsSetFipsModeEnabled(0);
    EXPECT_EQ(CypFipsIsFipsModeEnabled(), 0);
}

TEST(Info, StaticTexts) {
    EXPECT_STREQ(CypInfo(), "Calyxo Cryptographic Library");
    // Compares addresses, not text: repeated calls must return the same pointer.
    EXPECT_EQ(CypInfo(), CypInfo());
    EXPECT_STREQ(CypGetCipherList(),
                 "DHE-RSA-AES256-SHA:AES256-SHA:DHE-RSA-AES128-SHA:AES128-SHA:DHE-RSA-AES256-SHA256:"
                 "AES256-SHA256:DHE-RSA-AES128-SHA256:AES128-SHA256@STRENGTH");
    EXPECT_EQ(std::strlen(CypGetCipherList()), 140u);
    EXPECT_EQ(CypGetCipherList(), CypGetCipherList());
}

TEST(Info, TimeOfDayRefusesNullRecord) { EXPECT_EQ(CypGetTimeOfDay(nullptr), -1); }

TEST(Info, TimeOfDayHasMillisecondResolution) {
    // A clock with finer steps could hit a multiple of 1000 by chance in one round, hardly in
    // fifty.
    for (int i = 0; i < 50; ++i) {
        // Starts with values that fail the checks below if left unwritten: 4294967295 % 1000 is
        // 295.
        CypTimeOfDay tv{0xFFFFFFFF, 0xFFFFFFFF};
        time_t before = time(nullptr);
        ASSERT_EQ(CypGetTimeOfDay(&tv), 0);
        time_t after = time(nullptr);
        EXPECT_EQ(tv.tv_usec % 1000, 0u);
        EXPECT_LT(tv.tv_usec, 1000000u);
        EXPECT_GE(tv.tv_sec, static_cast<uint32_t>(before));
        EXPECT_LE(tv.tv_sec, static_cast<uint32_t>(after));
    }
}

}  // namespace
