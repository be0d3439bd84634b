// Entropy gathering: the sample's layout and sources, the export's lengths.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/system.h"
#include "rng/internal.h"
#include "rng/status.h"
#include "support/hex.h"

namespace cx::rng {
namespace {

using test::Bytes;
using test::to_hex;

// Milliseconds from boot to the start of this process (/proc/self/stat field
// 22, in clock ticks; on Windows its creation time against the tick count).
#ifdef _WIN32
uint32_t process_start_ms() {
    FILETIME created, exited, kernel, user, now;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    GetSystemTimeAsFileTime(&now);
    auto ms = [](FILETIME t) { return (uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime) / 10000; };
    return static_cast<uint32_t>(GetTickCount64() - (ms(now) - ms(created)));
}
#else
uint32_t process_start_ms() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    return static_cast<uint32_t>(std::stoull(field) * 1000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
}
#endif

TEST(Entropy, CounterStartsAtTheTickCountOfLoad) {
    // Set to the tick count at load, then one step per sample since.
    const uint32_t counter = g_entropy_counter.load();
    EXPECT_GE(static_cast<int32_t>(counter - process_start_ms()), -20);
    EXPECT_LE(static_cast<int32_t>(counter - os::tick_count_ms()), 1000000);
}

// The sample's bytes that no source writes: the 4 after the message time, and
// the user-name field past the name and its terminator.
struct FreeBytes {
    std::string unused, name_tail;
};
FreeBytes free_bytes(const entropy_sample &s, size_t name_len) {
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(&s);
    const size_t written = name_len < kUserNameOffer ? name_len + 1 : 0;
    return {to_hex(raw + 36, 4), to_hex(raw + 96 + written, 96 - written)};
}

size_t user_name_len() {
#ifdef _WIN32
    char user[257] = {};
    DWORD user_len = sizeof user;
    return GetUserNameA(user, &user_len) ? std::strlen(user) : 0;
#else
    const passwd *pw = getpwuid(geteuid());
    return pw != nullptr ? std::strlen(pw->pw_name) : 0;
#endif
}

bool failing_system_random(void *, size_t) { return false; }

TEST(Entropy, UnwrittenBytesComeFromTheSystemGeneratorOrStayCleared) {
    const size_t name_len = user_name_len();
    entropy_sample a, b;
    entropy_sample_fill(&a);
    entropy_sample_fill(&b);
    const FreeBytes fa = free_bytes(a, name_len), fb = free_bytes(b, name_len);
    // At least 64 bytes past the offered 32 are the generator's alone.
    ASSERT_GE(fa.name_tail.size(), 2u * 64);
    EXPECT_NE(fa.unused, fb.unused);
    EXPECT_NE(fa.name_tail, fb.name_tail);
    EXPECT_NE(fa.name_tail, to_hex(Bytes(fa.name_tail.size() / 2, 0)));

    entropy_set_system_random_for_testing(failing_system_random);
    std::memset(&a, 0xA5, sizeof a);
    entropy_sample_fill(&a);
    entropy_set_system_random_for_testing(nullptr);
    const FreeBytes cleared = free_bytes(a, name_len);
    EXPECT_EQ(cleared.unused, "00000000");
    EXPECT_EQ(cleared.name_tail, to_hex(Bytes(cleared.name_tail.size() / 2, 0)));
}

TEST(Entropy, SampleIsClearedAndFilledInItsLayout) {
    entropy_sample a, b;
    std::memset(&a, 0xA5, sizeof a);
    const uint32_t before_tick = os::tick_count_ms();
    entropy_sample_fill(&a);
    entropy_sample_fill(&b);
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(&a);

    EXPECT_NE(a.performance_counter, 0u);
    EXPECT_GT(b.performance_counter, a.performance_counter);
    EXPECT_EQ(to_hex(raw + 8, 8), to_hex(Bytes(8, 0)));   // cursor: no desktop
    EXPECT_EQ(to_hex(raw + 32, 4), to_hex(Bytes(4, 0)));  // message time
#ifdef _WIN32
    EXPECT_EQ(a.process_id, static_cast<uint32_t>(GetCurrentProcessId()));
    EXPECT_EQ(a.thread_id, static_cast<uint32_t>(GetCurrentThreadId()));
#else
    EXPECT_EQ(a.process_id, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(a.thread_id, static_cast<uint32_t>(gettid()));
#endif
    EXPECT_EQ(b.counter, a.counter + 1);
    EXPECT_GE(a.tick_count, before_tick);
    EXPECT_EQ(to_hex(raw + 40, 4), "38000000");             // length field, 56
    EXPECT_NE(to_hex(raw + 44, 52), to_hex(Bytes(52, 0)));  // memory figures

#ifdef _WIN32
    char user[257] = {};
    DWORD user_len = sizeof user;
    ASSERT_TRUE(GetUserNameA(user, &user_len));
    const char *expected_user = user;
#else
    const passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    const char *expected_user = pw->pw_name;
#endif
    const size_t name_len = std::strlen(expected_user);
    // What follows the name comes from the system's generator (see above).
    if (name_len < kUserNameOffer) {
        EXPECT_STREQ(a.user_name, expected_user);
    }
}

TEST(Entropy, LengthsUpToOneDigestAndBeyond) {
    unsigned char a[48], b[48];
    const uint32_t counter = g_entropy_counter.load();
    EXPECT_EQ(CypGenerateEntropy(a, 16), 16);
    EXPECT_EQ(CypGenerateEntropy(b, 16), 16);
    EXPECT_NE(to_hex(a, 16), to_hex(b, 16));
    EXPECT_EQ(g_entropy_counter.load(), counter + 2);

    // A length of 0 still takes a sample and writes nothing.
    std::memset(a, 0x77, sizeof a);
    EXPECT_EQ(CypGenerateEntropy(a, 0), 0);
    EXPECT_EQ(g_entropy_counter.load(), counter + 3);
    EXPECT_EQ(CypGenerateEntropy(a, -1), kBadArgument);
    EXPECT_EQ(CypGenerateEntropy(nullptr, 16), kBadArgument);
    EXPECT_EQ(g_entropy_counter.load(), counter + 3);
    EXPECT_EQ(to_hex(a, sizeof a), to_hex(Bytes(sizeof a, 0x77)));

    EXPECT_EQ(CypGenerateEntropy(a, 32), 32);
    EXPECT_EQ(a[32], 0x77);

    // Beyond 32 bytes the process random source continues after the digest.
    EXPECT_EQ(CypGenerateEntropy(a, 33), 33);
    EXPECT_EQ(a[32], g_last_block[0]);
    EXPECT_EQ(a[33], 0x77);
    EXPECT_EQ(CypGenerateEntropy(a, 48), 48);
    EXPECT_EQ(to_hex(a + 32, 16), to_hex(g_last_block, 16));
}

}  // namespace
}  // namespace cx::rng
