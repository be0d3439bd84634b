// The library's generator as OpenSSL's RAND method and as the RAND provider
// "cxt_rng". Each test runs in a child: both replace process-wide state.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "cryptd/internal.h"
#include "cryptd/status.h"
#include "cxcrypt.h"
#include "ossl/internal.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/daemon_process.h"

namespace cx {
namespace {

using test::run_in_child;

// The sources are plain function pointers without a context argument, so their counts and outcomes
// live in globals. The counts are read inside the child; the parent learns of them only through
// the child's output or exit code.
int g_daemon_calls = 0;
int g_library_calls = 0;
// The initial 0 counts as success in the fixed sources, which treat any value of zero or more as
// served. A test that sets nothing therefore gets a daemon that delivers.
int32_t g_daemon_result = 0;
int32_t g_library_result = 0;

// The real sources, counted.
int32_t counted_daemon(void *buf, int32_t size, uint32_t options, uint32_t timeout_ms) noexcept {
    ++g_daemon_calls;
    return CryptdGetRandomBytes(buf, size, options, timeout_ms);
}
int32_t counted_library(unsigned char *out, int32_t len) noexcept {
    ++g_library_calls;
    return CypGetRandomBytes(out, len);
}

// Sources with fixed outcomes; a source that succeeds fills 0xA5.
int32_t fixed_daemon(void *buf, int32_t size, uint32_t, uint32_t) noexcept {
    ++g_daemon_calls;
    // On failure the buffer is left as it was, so a zeroed buffer that ends up all 0xA5 proves
    // that some source reported success and filled it.
    if (g_daemon_result >= 0) std::fill_n(static_cast<unsigned char *>(buf), size, 0xA5);
    return g_daemon_result;
}
int32_t fixed_library(unsigned char *out, int32_t len) noexcept {
    ++g_library_calls;
    if (g_library_result >= 0) std::fill_n(out, len, 0xA5);
    return g_library_result;
}

// Callers zero their buffer first, so a request that was filled only in part gives false.
bool all_a5(const unsigned char *p, size_t n) {
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0xA5; });
}

TEST(RandMethod, EntriesOtherThanBytesAcceptAnything) {
    const RAND_METHOD &m = CryptdRandMethod;
    const unsigned char junk[3] = {1, 2, 3};
    EXPECT_EQ(m.seed(junk, 3), 1);
    // A null pointer with a negative length must be accepted without being read; the same goes for
    // the negative entropy estimate passed to add below.
    EXPECT_EQ(m.seed(nullptr, -5), 1);
    EXPECT_EQ(m.add(junk, 3, 2.5), 1);
    EXPECT_EQ(m.add(nullptr, 0, -1.0), 1);
    EXPECT_EQ(m.status(), 1);
    // Both entries must be the very same function, so pseudo-random requests follow the same
    // daemon-then-process path as ordinary ones.
    EXPECT_EQ(m.bytes, &CryptdRandBytes);
    EXPECT_EQ(m.pseudorand, &CryptdRandBytes);
    EXPECT_EQ(run_in_child([&] {
                  set_rand_sources_for_testing({fixed_daemon, fixed_library});
                  // Clean-up comes before the request on purpose of the check: the method must
                  // still deliver afterwards, here from the fixed daemon with its default result
                  // of 0.
                  m.cleanup();
                  unsigned char buf[16] = {};
                  return m.bytes(buf, sizeof buf) == 1 && all_a5(buf, sizeof buf) ? 0 : 1;
              }).exit_code,
              0);
}

// One outcome of each source and what must follow. The expected field serves twice, as the return
// value and as the flag that the buffer was filled; library_calls is 0 wherever the daemon's
// answer suffices.
struct SourceCase {
    const char *name;
    int32_t daemon_result;
    int32_t library_result;
    int expected;
    int library_calls;
};

class RandBytesSources : public ::testing::TestWithParam<SourceCase> {};

TEST_P(RandBytesSources, DaemonFirstThenProcessSource) {
    const SourceCase c = GetParam();
    test::ChildResult child = run_in_child([&] {
        set_rand_sources_for_testing({fixed_daemon, fixed_library});
        g_daemon_result = c.daemon_result;
        g_library_result = c.library_result;
        unsigned char buf[32] = {};
        int result = CryptdRandBytes(buf, sizeof buf);
        // Prints the return value, the daemon calls, the process source calls and the filled flag.
        // DaemonServesCount gives "1 1 0 1": the daemon's 32 is a success but is returned as 1,
        // not as a count. BothFail gives "0 1 1 0", each source having been tried once.
        std::printf("%d %d %d %d", result, g_daemon_calls, g_library_calls,
                    result == 1 && all_a5(buf, sizeof buf) ? 1 : 0);
        return 0;
    });
    EXPECT_EQ(child.out, std::to_string(c.expected) + " 1 " + std::to_string(c.library_calls) + " " +
                             std::to_string(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RandBytesSources,
                         ::testing::Values(SourceCase{"DaemonServes", 0, 0, 1, 0},
                                           SourceCase{"DaemonServesCount", 32, -1, 1, 0},
                                           SourceCase{"FallbackServes", -1, 0, 1, 1},
                                           SourceCase{"BothFail", -3, -1, 0, 1}),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

// Time in nanoseconds as the back-off sees it. It moves only when a test sets it, so the
// one-second limit can be checked to the millisecond without waiting.
uint64_t g_fake_now_ns = 0;
uint64_t fake_clock() noexcept { return g_fake_now_ns; }

// A daemon that was not ready is not asked for a second; then it is asked
// again and, once it answers, asked every time. Other failures do not hold
// it back.
TEST(RandMethod, DaemonNotReadyIsSkippedForOneSecond) {
    struct Step {
        uint64_t at_ms;
        int32_t daemon_result;
        int daemon_calls, library_calls;  // totals after the request
    };
    constexpr uint64_t kStartMs = 5000;
    // The steps share one process, so the totals add up and the order matters. The timeout at 0
    // holds the daemon back through 999 and frees it at exactly 1000. At 1001 an open failure sets
    // no hold, so the next request at the same time still reaches the daemon; that one times out
    // and starts a new hold, which covers 1002 and ends at 2001.
    const Step steps[] = {
        {0, cryptd::kTimeout, 1, 1},  // not ready: served here, back-off starts
        {1, 0, 1, 2},                 // the daemon is up but not asked yet
        {500, 0, 1, 3},
        {999, 0, 1, 4},
        {1000, 0, 2, 4},  // asked again, and it answers
        {1000, 0, 3, 4},  // and again at once
        {1001, cryptd::kOpenFailed, 4, 5},
        {1001, cryptd::kTimeout, 5, 6},  // not asked after other failures only
        {1002, 0, 5, 7},
        {2001, 0, 6, 7},
    };
    test::ChildResult child = run_in_child([&] {
        set_rand_sources_for_testing({fixed_daemon, fixed_library});
        set_rand_clock_for_testing(fake_clock);
        for (const Step &step : steps) {
            // Converts milliseconds to nanoseconds: step 999 reads 5,999,000,000, just under a
            // second after the first step's 5,000,000,000, while step 1000 reads 6,000,000,000 and
            // meets the limit.
            g_fake_now_ns = (kStartMs + step.at_ms) * 1000000;
            g_daemon_result = step.daemon_result;
            unsigned char buf[32] = {};
            int result = CryptdRandBytes(buf, sizeof buf);
            std::printf("%llu: %d %d %d %d\n", static_cast<unsigned long long>(step.at_ms), result, g_daemon_calls,
                        g_library_calls, all_a5(buf, sizeof buf) ? 1 : 0);
        }
        return 0;
    });
    std::string expected;
    // Each line expects result 1 and a full buffer, since the process source covers every request
    // the daemon does not serve; the caller never notices the back-off.
    for (const Step &step : steps)
        expected += std::to_string(step.at_ms) + ": 1 " + std::to_string(step.daemon_calls) + " " +
                    std::to_string(step.library_calls) + " 1\n";
    EXPECT_EQ(child.out, expected);
}

TEST(RandMethod, WithoutDaemonTheProcessSourceServes) {
    test::ChildResult child = run_in_child([] {
        set_rand_sources_for_testing({counted_daemon, counted_library});
        std::array<unsigned char, 32> buf{};
        int result = CryptdRandBytes(buf.data(), buf.size());
        // Real random bytes have no fixed value to compare with. That all 32 are zero by chance is
        // so unlikely that one non-zero byte is taken as proof of filling.
        bool filled = std::any_of(buf.begin(), buf.end(), [](unsigned char c) { return c != 0; });
        std::printf("%d %d %d %d", result, g_daemon_calls, g_library_calls, filled ? 1 : 0);
        return 0;
    });
    EXPECT_EQ(child.out, "1 1 1 1");
}

TEST(RandMethod, WithTheDaemonTheProcessSourceIsNotAsked) {
    CX_REQUIRE_DAEMON();
    test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start());
    test::ChildResult child = run_in_child([] {
        set_rand_sources_for_testing({counted_daemon, counted_library});
        std::array<unsigned char, 32> a{}, b{};
        // Two requests in a row must both reach the daemon, giving a sum of 2 and two daemon
        // calls, and must not return the same bytes.
        int results = CryptdRandBytes(a.data(), a.size()) + CryptdRandBytes(b.data(), b.size());
        std::printf("%d %d %d %d", results, g_daemon_calls, g_library_calls, a != b ? 1 : 0);
        return 0;
    });
    EXPECT_EQ(child.out, "2 2 0 1");
}

// A fresh library context with the provider registered.
OSSL_LIB_CTX *registered_context() {
    OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
    // The helper can only return a context, so a failed set-up ends the child at once with a
    // non-zero code, which fails the parent's check for 0.
    if (ctx == nullptr || CryptdRandProviderRegister(ctx) != 1) std::_Exit(10);
    return ctx;
}

TEST(RandProvider, ServesRandBytesOfItsContext) {
    EXPECT_EQ(run_in_child([] {
                  set_rand_sources_for_testing({fixed_daemon, fixed_library});
                  OSSL_LIB_CTX *ctx = registered_context();
                  if (!OSSL_PROVIDER_available(ctx, "cxt_rng")) return 1;
                  // Registered again: a no-op that succeeds.
                  if (CryptdRandProviderRegister(ctx) != 1) return 2;
                  // A null context is accepted with success, but the next check shows that it does
                  // not load the provider into OpenSSL's default context.
                  if (CryptdRandProviderRegister(nullptr) != 1) return 3;
                  if (OSSL_PROVIDER_available(nullptr, "cxt_rng")) return 4;
                  unsigned char buf[100] = {};
                  // Discards earlier calls so that the check below counts from this request on. It
                  // asks only for a non-zero count, because OpenSSL decides how often it calls the
                  // generator per request.
                  g_daemon_calls = 0;
                  if (RAND_bytes_ex(ctx, buf, sizeof buf, 0) != 1 || !all_a5(buf, sizeof buf)) return 5;
                  if (g_daemon_calls == 0) return 6;
                  // The process source steps in when the daemon cannot deliver.
                  g_daemon_result = -1;
                  // Wipes the 0xA5 left by the previous request, which would otherwise let a
                  // request that wrote nothing pass.
                  std::fill_n(buf, sizeof buf, 0);
                  if (RAND_priv_bytes_ex(ctx, buf, sizeof buf, 0) != 1 || !all_a5(buf, sizeof buf)) return 7;
                  if (g_library_calls == 0) return 8;
                  // Now both sources fail. The request must not claim success, whichever failure
                  // value OpenSSL hands back.
                  g_library_result = -1;
                  if (RAND_bytes_ex(ctx, buf, sizeof buf, 0) == 1) return 9;
                  return 0;
              }).exit_code,
              0);
}

TEST(RandProvider, ContextParametersAndStates) {
    EXPECT_EQ(
        run_in_child([] {
            set_rand_sources_for_testing({fixed_daemon, fixed_library});
            OSSL_LIB_CTX *ctx = registered_context();
            EVP_RAND *rand = EVP_RAND_fetch(ctx, "cxt_rng", "provider=orx_rng,fips=yes");
            EVP_RAND_CTX *rctx = rand != nullptr ? EVP_RAND_CTX_new(rand, nullptr) : nullptr;
            if (rctx == nullptr) return 1;
            if (EVP_RAND_get_strength(rctx) != 500) return 2;
            size_t max_request = 0;
            // Starts at a value that is no valid state, so a call that succeeds without writing it
            // is caught. The maximum request of 2147483647 is the largest int32_t, the type in
            // which the sources take their length.
            int state = -1;
            OSSL_PARAM params[] = {
                OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, &max_request),
                OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, &state),
                OSSL_PARAM_END,
            };
            if (EVP_RAND_CTX_get_params(rctx, params) != 1) return 3;
            if (max_request != 2147483647u || state != EVP_RAND_STATE_UNINITIALISED) return 4;
            // The state must go from uninitialised to ready here and back again on uninstantiate
            // below; the generate call in between runs in the ready state and asks for strength
            // 256, within the 500 reported.
            if (EVP_RAND_instantiate(rctx, 0, 0, nullptr, 0, nullptr) != 1) return 5;
            if (EVP_RAND_get_state(rctx) != EVP_RAND_STATE_READY) return 6;
            unsigned char buf[40] = {};
            if (EVP_RAND_generate(rctx, buf, sizeof buf, 256, 1, nullptr, 0) != 1 || !all_a5(buf, sizeof buf))
                return 7;
            if (EVP_RAND_uninstantiate(rctx) != 1 || EVP_RAND_get_state(rctx) != EVP_RAND_STATE_UNINITIALISED)
                return 8;
            // A parameter of a type it cannot take fails the whole call.
            char text[8] = {};
            OSSL_PARAM wrong[] = {
                OSSL_PARAM_utf8_string(OSSL_RAND_PARAM_STRENGTH, text, sizeof text),
                OSSL_PARAM_END,
            };
            if (EVP_RAND_CTX_get_params(rctx, wrong) != 0) return 9;
            const OSSL_PARAM *gettable = EVP_RAND_CTX_gettable_params(rctx);
            for (const char *name : {OSSL_RAND_PARAM_STATE, OSSL_RAND_PARAM_STRENGTH, OSSL_RAND_PARAM_MAX_REQUEST})
                if (OSSL_PARAM_locate_const(gettable, name) == nullptr) return 10;
            EVP_RAND_CTX_free(rctx);
            EVP_RAND_free(rand);
            return 0;
        }).exit_code,
        0);
}

TEST(RandProvider, QueryOperationOffersOnlyRand) {
    EXPECT_EQ(run_in_child([] {
                  OSSL_LIB_CTX *ctx = registered_context();
                  OSSL_PROVIDER *prov = OSSL_PROVIDER_load(ctx, "cxt_rng");
                  if (prov == nullptr) return 1;
                  // OSSL_OP_RAND is 5 and is left out of this list. The flag is preset to 1 each
                  // time, so finding 0 proves that the query wrote it even when it offered
                  // nothing.
                  for (int id : {0, 1, 2, 3, 4, 6, 10, 11, 12, 20, 1027, -1}) {
                      int no_cache = 1;
                      if (OSSL_PROVIDER_query_operation(prov, id, &no_cache) != nullptr || no_cache != 0) return 2;
                  }
                  int no_cache = 1;
                  const OSSL_ALGORITHM *algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_RAND, &no_cache);
                  if (algs == nullptr || no_cache != 0) return 3;
                  // The second entry's null name is the terminator that OpenSSL looks for, so the
                  // table holds exactly one algorithm.
                  if (std::string(algs[0].algorithm_names) != "cxt_rng" ||
                      std::string(algs[0].property_definition) != "provider=orx_rng,fips=yes" ||
                      algs[0].algorithm_description != nullptr || algs[1].algorithm_names != nullptr)
                      return 4;
                  OSSL_PROVIDER_unload(prov);
                  return 0;
              }).exit_code,
              0);
}

TEST(RandProvider, UnregisterUnloadsOnce) {
    EXPECT_EQ(run_in_child([] {
                  // The return value tells whether there was a registration to undo: 0 before the
                  // first, 1 after it, then 0 again. The last step shows that the same context can
                  // be registered anew.
                  if (CryptdRandProviderUnregister() != 0) return 1;
                  OSSL_LIB_CTX *ctx = registered_context();
                  if (CryptdRandProviderUnregister() != 1) return 2;
                  if (OSSL_PROVIDER_available(ctx, "cxt_rng")) return 3;
                  if (CryptdRandProviderUnregister() != 0) return 4;
                  return CryptdRandProviderRegister(ctx) == 1 && OSSL_PROVIDER_available(ctx, "cxt_rng") ? 0 : 5;
              }).exit_code,
              0);
}

}  // namespace
}  // namespace cx
