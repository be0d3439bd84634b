// The process random source: instantiation from the pool, re-instantiation,
// seed entropy, the continuous test and its report, concurrency.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "rng/internal.h"
#include "rng/status.h"
#include "support/child.h"
#include "support/hex.h"

namespace cx::rng {
namespace {

using test::Bytes;
using test::to_hex;

Bytes pool_now() { return Bytes(g_entropy_pool.begin(), g_entropy_pool.end()); }

// The source as the library left it at load, before any test ran.
const Bytes g_pool_at_load = pool_now();
const uint32_t g_instantiated_at_load = g_ctr_drbg_instantiated;

std::atomic<int> g_nonce_calls{0};

// Puts the source back in its load-time state, in a child process.
void reset_source() {
    rng_lock_guard guard(g_rng_lock);
    g_entropy_pool = std::to_array(build::kEntropyPoolSeed);
    std::memset(g_last_block, 0, sizeof g_last_block);
    g_ctr_drbg_instantiated = 0;
    g_ctr_drbg = {};
    g_nonce_calls = 0;
}

// Runs body in a child process (it replaces process-wide state) and fails
// with the child's output when any expectation there failed.
test::ChildResult run_in_fresh_child(const std::function<void()> &body) {
    return test::run_in_child([&] {
        reset_source();
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

void expect_in_child(const std::function<void()> &body) {
    test::ChildResult r = run_in_fresh_child(body);
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

// Nonces 0x01.., 0x02.., ... one per instantiation.
int32_t counting_nonce(unsigned char *out, int32_t len) {
    std::memset(out, ++g_nonce_calls, static_cast<size_t>(len));
    return len;
}

Bytes fixed_nonce(int n) { return Bytes(kNonceLen, static_cast<unsigned char>(n)); }

// Output blocks of a fresh instantiation from the given pool and nonce.
std::vector<Bytes> expected_blocks(const Bytes &pool, const Bytes &nonce, int count) {
    EXPECT_EQ(ctr_drbg_init_tables(), 0);
    ctr_drbg_state s{};
    EXPECT_EQ(ctr_drbg_instantiate(&s, pool.data(), kEntropyPoolLen, nonce.data(), kNonceLen,
                                   reinterpret_cast<const unsigned char *>("OrvexRBG"), 8),
              kDrbgOk);
    std::vector<Bytes> blocks;
    for (int i = 0; i < count; ++i) {
        Bytes b(kRandomBlockLen);
        EXPECT_EQ(ctr_drbg_generate(&s, b.data(), kRandomBlockLen, nullptr, 0), kDrbgOk);
        blocks.push_back(b);
    }
    return blocks;
}

Bytes xor_sha256(Bytes pool, const void *data, size_t len) {
    unsigned char d[32];
    SHA256(static_cast<const unsigned char *>(data), len, d);
    for (size_t i = 0; i < 32; ++i) pool[i] ^= d[i];
    return pool;
}

TEST(RandomSource, InstantiatesFromPoolNonceAndPersonalizationOnFirstRequest) {
    expect_in_child([] {
        ctr_drbg_set_nonce_source_for_testing(counting_nonce);
        const Bytes seed(build::kEntropyPoolSeed, build::kEntropyPoolSeed + 32);
        EXPECT_EQ(g_pool_at_load, seed);
        EXPECT_EQ(g_instantiated_at_load, 0u);

        // A request of 0 bytes, or with no buffer, still instantiates.
        unsigned char out[40];
        std::memset(out, 0xCC, sizeof out);
        EXPECT_EQ(CypGetRandomBytes(out, 0), 0);
        EXPECT_EQ(CypGetRandomBytes(nullptr, 16), 0);
        EXPECT_EQ(CypGetRandomBytes(out, -5), 0);
        EXPECT_EQ(g_ctr_drbg_instantiated, 1u);
        EXPECT_EQ(g_nonce_calls, 1);
        EXPECT_EQ(g_ctr_drbg.reseed_counter, 1u);
        EXPECT_EQ(to_hex(out, sizeof out), to_hex(Bytes(sizeof out, 0xCC)));

        // 33 bytes draw two blocks; the second stays as the last block.
        std::vector<Bytes> blocks = expected_blocks(seed, fixed_nonce(1), 2);
        EXPECT_EQ(CypGetRandomBytes(out, 33), 33);
        EXPECT_EQ(to_hex(out, 32), to_hex(blocks[0]));
        EXPECT_EQ(out[32], blocks[1][0]);
        EXPECT_EQ(out[33], 0xCC);
        EXPECT_EQ(to_hex(g_last_block, 32), to_hex(blocks[1]));
        EXPECT_EQ(g_ctr_drbg.reseed_counter, 3u);
        EXPECT_EQ(g_nonce_calls, 1);
    });
}

TEST(RandomSource, SeedEntropyFoldsItsDigestIntoThePoolAndForcesANewInstantiation) {
    expect_in_child([] {
        ctr_drbg_set_nonce_source_for_testing(counting_nonce);
        unsigned char out[32];
        ASSERT_EQ(CypGetRandomBytes(out, 32), 32);

        Bytes pool = xor_sha256(pool_now(), "abc", 3);
        EXPECT_EQ(CypAddRandSeedEntropy("abc", 3), 0);
        EXPECT_EQ(pool_now(), pool);
        EXPECT_EQ(g_ctr_drbg_instantiated, 0u);
        EXPECT_EQ(g_ctr_drbg.reseed_counter, kReinstantiateMark);
        ASSERT_EQ(CypGetRandomBytes(out, 32), 32);
        EXPECT_EQ(g_nonce_calls, 2);
        EXPECT_EQ(to_hex(out, 32), to_hex(expected_blocks(pool, fixed_nonce(2), 1)[0]));

        // A length of 0 folds the digest of the empty string.
        pool = xor_sha256(pool, "", 0);
        EXPECT_EQ(CypAddRandSeedEntropy("x", 0), 0);
        EXPECT_EQ(pool_now(), pool);
        ASSERT_EQ(CypGetRandomBytes(out, 32), 32);
        EXPECT_EQ(g_nonce_calls, 3);
        EXPECT_EQ(to_hex(out, 32), to_hex(expected_blocks(pool, fixed_nonce(3), 1)[0]));

        // Null data or a negative length changes nothing.
        EXPECT_EQ(CypAddRandSeedEntropy(nullptr, 8), 0);
        EXPECT_EQ(CypAddRandSeedEntropy("abc", -1), 0);
        EXPECT_EQ(pool_now(), pool);
        EXPECT_EQ(g_ctr_drbg_instantiated, 1u);
    });
}

TEST(RandomSource, ReinstantiatesWhenTheReseedLimitIsReached) {
    expect_in_child([] {
        ctr_drbg_set_nonce_source_for_testing(counting_nonce);
        unsigned char out[32];
        while (g_nonce_calls == 0 || g_ctr_drbg.reseed_counter < kCtrDrbgReseedInterval)
            ASSERT_EQ(CypGetRandomBytes(out, 32), 32);
        EXPECT_EQ(g_nonce_calls, 1);
        ASSERT_EQ(CypGetRandomBytes(out, 32), 32);
        EXPECT_EQ(g_nonce_calls, 2);
        EXPECT_EQ(g_ctr_drbg.reseed_counter, 2u);
        EXPECT_EQ(to_hex(out, 32), to_hex(expected_blocks(pool_now(), fixed_nonce(2), 1)[0]));
    });
}

// A scripted generator for the continuous test: each call returns the next
// block of the script, the last one forever.
std::vector<Bytes> g_script;
size_t g_script_pos = 0;
int g_generate_calls = 0;
int32_t scripted_generate(ctr_drbg_state *, unsigned char *out, int32_t len, const unsigned char *, int32_t) {
    ++g_generate_calls;
    const Bytes &b = g_script[std::min(g_script_pos++, g_script.size() - 1)];
    std::memcpy(out, b.data(), static_cast<size_t>(len));
    return kDrbgOk;
}
void script(std::vector<Bytes> blocks) {
    g_script = std::move(blocks);
    g_script_pos = 0;
    g_generate_calls = 0;
}
std::vector<Bytes> repeat(const Bytes &b, int n) { return std::vector<Bytes>(static_cast<size_t>(n), b); }
std::vector<Bytes> operator+(std::vector<Bytes> a, const std::vector<Bytes> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::u16string> g_error_messages;
int32_t record_error_mode(const char16_t *message) {
    g_error_messages.emplace_back(message);
    return 0;
}

TEST(RandomSource, ContinuousTestAllowsNineRepeatsAndFailsOnTen) {
    const Bytes zero(32, 0), a(32, 0xAA), b(32, 0xBB), c(32, 0xCC);
    test::ChildResult r = run_in_fresh_child([&] {
        CypFipsModeHandler handler{};
        handler.EnterErrorMode = record_error_mode;
        CypFipsSetFipsModeHandler(&handler);
        ctr_drbg_set_generate_for_testing(scripted_generate);
        unsigned char out[64];

        // The first block is compared with 32 zero bytes.
        script(repeat(zero, 9) + std::vector<Bytes>{a});
        EXPECT_EQ(CypGetRandomBytes(out, 32), 32);
        EXPECT_EQ(g_generate_calls, 10);
        EXPECT_EQ(to_hex(out, 32), to_hex(a));
        EXPECT_TRUE(g_error_messages.empty());
        std::printf("-- passed\n");

        // Second block repeats the first ten times: the call fails, the
        // first block stays in place and the repeated one is never released.
        std::memset(out, 0x5E, sizeof out);
        script(std::vector<Bytes>{b} + repeat(b, 10) + std::vector<Bytes>{c});
        EXPECT_EQ(CypGetRandomBytes(out, 64), kContinuousTestFailed);
        EXPECT_EQ(g_generate_calls, 11);
        EXPECT_EQ(to_hex(out, 32), to_hex(b));
        EXPECT_EQ(to_hex(out + 32, 32), to_hex(Bytes(32, 0x5E)));
        EXPECT_EQ(to_hex(g_last_block, 32), to_hex(b));
        EXPECT_EQ(g_error_messages, std::vector<std::u16string>{u"DRBG continuous test failed (-1)\n"});

        // The source stays usable.
        EXPECT_EQ(CypGetRandomBytes(out, 32), 32);
        EXPECT_EQ(to_hex(out, 32), to_hex(c));

        // The self-test draws through the same test, and the next request is
        // compared with the block it drew.
        script(std::vector<Bytes>{a});
        EXPECT_EQ(CypFipsKatCtrDrbgAes256(0), 0);
        script(std::vector<Bytes>{a});
        EXPECT_EQ(CypFipsKatCtrDrbgAes256(7), kContinuousTestFailed);
        EXPECT_EQ(g_generate_calls, 10);
        EXPECT_EQ(g_error_messages.size(), 2u);
        script(repeat(a, 9) + std::vector<Bytes>{b});
        EXPECT_EQ(CypGetRandomBytes(out, 1), 1);
        EXPECT_EQ(out[0], 0xBB);
        script(std::vector<Bytes>{c});
        EXPECT_EQ(CypFipsKatCtrDrbgAes256(1), kSelfTestForcedFailure);
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // One narrow line per failure, none for the pass.
    const std::string line = "DRBG continuous test failed (-1)\n";
    EXPECT_EQ(r.out, "-- passed\n" + line + line);
}

TEST(RandomSource, ConcurrentDrawsNeverShareABlock) {
    constexpr int kDrawers = 8, kDraws = 4000;
    std::vector<std::vector<Bytes>> drawn(kDrawers);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kDrawers; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kDraws; ++i) {
                Bytes b(32);
                if (CypGetRandomBytes(b.data(), 32) != 32) ++failures;
                drawn[t].push_back(std::move(b));
            }
        });
    std::thread seeder([&] {
        for (int i = 0; !done; ++i) CypAddRandSeedEntropy(&i, sizeof i);
    });
    std::thread tester([&] {
        ctr_drbg_test_vector record{};
        while (!done) {
            if (CypFipsKatCtrDrbgAes256(0) != 0) ++failures;
            if (CypFipsTvCtrDrbgAes256(&record, sizeof record) != 0) ++failures;
            unsigned char e[16];
            if (CypGenerateEntropy(e, 16) != 16) ++failures;
        }
    });
    for (std::thread &t : threads) t.join();
    done = true;
    seeder.join();
    tester.join();
    EXPECT_EQ(failures, 0);
    // Compared as text: GCC 12 misjudges the bounds of vector<unsigned char>'s ordering.
    std::set<std::string> unique;
    for (const auto &blocks : drawn)
        for (const Bytes &b : blocks) unique.emplace(b.begin(), b.end());
    EXPECT_EQ(unique.size(), size_t{kDrawers} * kDraws);
}

// Threads drawing at once share the generator's one sequence: every block of
// it goes to exactly one of them, each in the order drawn, whatever the
// request sizes (batches of blocks, partial last blocks).
TEST(RandomSource, ConcurrentDrawsShareOneSequenceOfBlocks) {
    expect_in_child([] {
        ctr_drbg_set_nonce_source_for_testing(counting_nonce);
        constexpr int kThreads = 4, kRequests = 40;
        // Block counts of the requests: one, a batch and a half, a partial last one.
        const int32_t sizes[] = {32, 96 * 32, 33 * 32 - 7, 64 * 32};
        std::vector<std::vector<Bytes>> got(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRequests; ++i) {
                    const int32_t len = sizes[(i + t) % 4];
                    Bytes out(static_cast<size_t>(len));
                    ASSERT_EQ(CypGetRandomBytes(out.data(), len), len);
                    for (int32_t off = 0; off < len; off += kRandomBlockLen)
                        got[t].emplace_back(out.begin() + off, out.begin() + std::min(len, off + kRandomBlockLen));
                }
            });
        for (std::thread &t : threads) t.join();
        size_t total = 0;
        for (const auto &blocks : got) total += blocks.size();
        const std::vector<Bytes> sequence =
            expected_blocks(g_pool_at_load, fixed_nonce(1), static_cast<int>(total));
        std::map<std::string, size_t> place;
        for (size_t i = 0; i < sequence.size(); ++i) place[to_hex(sequence[i])] = i;
        std::set<size_t> seen;
        for (int t = 0; t < kThreads; ++t) {
            long last = -1;
            for (const Bytes &b : got[t]) {
                // A partial block is the start of its block of the sequence.
                auto it = place.lower_bound(to_hex(b));
                ASSERT_NE(it, place.end());
                ASSERT_EQ(it->first.compare(0, 2 * b.size(), to_hex(b)), 0) << "thread " << t;
                EXPECT_TRUE(seen.insert(it->second).second) << "block given twice";
                EXPECT_GT(static_cast<long>(it->second), last) << "thread " << t << " out of order";
                last = static_cast<long>(it->second);
            }
        }
        EXPECT_EQ(seen.size(), total);
    });
}

}  // namespace
}  // namespace cx::rng
