// The CypDrbg exports over the built-in X9.31 table and over a caller's own
// table. Each step's DT comes from a scripted clock, so the expected bytes
// are computed here with the X9.31 step (checked against NIST values in
// x931_test.cc).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "cxcrypt.h"
#include "rng/x931_internal.h"
#include "support/hex.h"
#include "x931/x931_fixture.h"

namespace {

using cx::rng::g_default_drbg;
using cx::rng::g_default_drbg_ops;
using cx::test::Bytes;
using cx::test::to_hex;
using namespace cx::test::x931;

// Draws through the export and checks that it returns exactly the length asked. EXPECT lets a
// failed draw carry on, so the caller then compares whatever the buffer holds. The cast to size_t
// means len must not be negative.
Bytes draw(drbg_handle *h, int32_t len) {
    Bytes out(static_cast<size_t>(len));
    EXPECT_EQ(CypDrbgGetRandBytes(h, out.data(), len), len);
    return out;
}

// Valid only for a handle on the built-in table. The cast is unchecked, and a caller's table keeps
// something else behind state.
cx::rng::x931_state *state_of(const drbg_handle &h) { return static_cast<cx::rng::x931_state *>(h.state); }

// Each test starts with an empty script and a step count of zero. Handles taken from handles_ are
// cleaned up afterwards, including those whose test already did so, since a second cleanup does no
// harm.
class DrbgHandle : public ::testing::Test {
protected:
    void SetUp() override { script_start(); }
    void TearDown() override {
        script_stop();
        for (drbg_handle &h : handles_) CypDrbgCleanup(&h);
    }
    // A caller's handle on the built-in table with kKey and kSeed.
    drbg_handle *make(const Block &key = kKey, const Block &seed = kSeed) {
        drbg_handle *h = &handles_.emplace_back();
        EXPECT_EQ(CypDrbgInit(h, nullptr, key.data(), 16, seed.data(), 16), 0);
        return h;
    }
    // A deque, because emplace_back leaves references to its existing elements valid. Tests hold
    // the pointers make() returned while adding more handles.
    std::deque<drbg_handle> handles_;
};

TEST_F(DrbgHandle, DefaultIsSetUpAtLoadAndKeptByInit) {
    void *state = g_default_drbg.state;
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(g_default_drbg.ops, &g_default_drbg_ops);
    static const drbg_ops kOther = {};
    // Null and the default handle's own address must behave alike: init reports success but
    // ignores the table, key and seed offered here.
    for (drbg_handle *h : {static_cast<drbg_handle *>(nullptr), &g_default_drbg}) {
        EXPECT_EQ(CypDrbgInit(h, &kOther, kKey.data(), 16, kSeed.data(), 16), 0);
        EXPECT_EQ(g_default_drbg.state, state);
        EXPECT_EQ(g_default_drbg.ops, &g_default_drbg_ops);
    }
    EXPECT_EQ(to_hex(state_of(g_default_drbg)->key, 16), to_hex(cx::build::kX931DefaultKey, 16));
}

TEST_F(DrbgHandle, NullHandleTakesOneStepPerBlockStarted) {
    struct Case {
        int32_t len;
        int steps;
    };
    // Steps are the length divided by 16, rounded up: 20 bytes take 2 and 33 take 3. Zero and
    // negative lengths take none and come back as the result unchanged.
    for (Case c : {Case{20, 2}, Case{16, 1}, Case{1, 1}, Case{33, 3}, Case{0, 0}, Case{-4, 0}}) {
        auto *s = state_of(g_default_drbg);
        Model m{};
        // The default generator's V depends on every draw made so far, so the model copies K and V
        // just before the call, which then moves V on.
        std::memcpy(m.key.data(), s->key, 16);
        std::memcpy(m.v.data(), s->V, 16);
        int before = script_steps();
        // Longer than the longest request, so the tail shows overruns. After 20 bytes, the second
        // block's last 12 must not appear: bytes 20 to 39 stay 0xAA.
        Bytes out(40, 0xAA);
        EXPECT_EQ(CypDrbgGetRandBytes(nullptr, out.data(), c.len), c.len);
        EXPECT_EQ(script_steps() - before, c.steps) << "length " << c.len;
        Bytes expected = m.output(c.len > 0 ? c.len : 0);
        expected.resize(out.size(), 0xAA);
        EXPECT_EQ(to_hex(out), to_hex(expected)) << "length " << c.len;
    }
}

TEST_F(DrbgHandle, InitRefusesShortKeyOrSeedAndLeavesStateNull) {
    Bytes b15(15, 0x5A);
    struct Case {
        const unsigned char *key;
        int32_t key_len;
        const unsigned char *seed;
        int32_t seed_len;
    };
    // Short key, short seed with no key, short seed after a good key, and a negative key length.
    // Null with length 0 is not an error in itself: it means the value is not supplied.
    for (Case c : {Case{b15.data(), 15, nullptr, 0}, Case{nullptr, 0, b15.data(), 15},
                   Case{kKey.data(), 16, b15.data(), 15}, Case{kKey.data(), -1, nullptr, 0}}) {
        // A non-null state to begin with, so the null found afterwards must have been written by
        // the failing init.
        int dummy = 0;
        drbg_handle h{&dummy, nullptr};
        EXPECT_EQ(CypDrbgInit(&h, nullptr, c.key, c.key_len, c.seed, c.seed_len), -1);
        EXPECT_EQ(h.state, nullptr);
        EXPECT_EQ(h.ops, &g_default_drbg_ops);
        // A handle whose init failed refuses to generate rather than crash.
        unsigned char out[16];
        EXPECT_EQ(CypDrbgGetRandBytes(&h, out, 16), -1);
    }
}

TEST_F(DrbgHandle, SameKeySeedAndDtGiveSameBytes) {
    Bytes a = draw(make(), 64);
    Bytes b = draw(make(), 64);
    EXPECT_EQ(to_hex(a), to_hex(b));
    // Init runs one priming step before any output, so the model must be primed too or it would be
    // one block behind.
    EXPECT_EQ(to_hex(a), to_hex(Model::primed(kKey, kSeed).output(64)));
    Block other_seed = kSeed;
    other_seed[15] ^= 1;
    EXPECT_NE(to_hex(draw(make(kKey, other_seed), 64)), to_hex(a));
}

TEST_F(DrbgHandle, InitUsesFirstBlockOfLongerKeyAndSeed) {
    Bytes key = twice(kKey), seed = twice(kSeed);
    // Bytes 20 and 31 lie in the second half of the 32, so the output matches the 16-byte key and
    // seed only if everything past the first block is ignored.
    key[20] ^= 0xFF;
    seed[31] ^= 0xFF;
    drbg_handle *h = &handles_.emplace_back();
    ASSERT_EQ(CypDrbgInit(h, nullptr, key.data(), 32, seed.data(), 32), 0);
    EXPECT_EQ(to_hex(draw(h, 32)), to_hex(Model::primed(kKey, kSeed).output(32)));
}

TEST_F(DrbgHandle, InitWithoutKeyUsesDefaultKey) {
    drbg_handle *h = &handles_.emplace_back();
    ASSERT_EQ(CypDrbgInit(h, nullptr, nullptr, 0, kSeed.data(), 16), 0);
    Block key;
    std::memcpy(key.data(), cx::build::kX931DefaultKey, key.size());
    EXPECT_EQ(to_hex(draw(h, 32)), to_hex(Model::primed(key, kSeed).output(32)));
}

TEST_F(DrbgHandle, SetRandKeyAndSeed) {
    Block new_block = block_of("f0e0d0c0b0a090807060504030201000");
    Bytes long_input = twice(new_block);
    // The first byte past the block: a setter that used more than 16 bytes would give different
    // output.
    long_input[16] ^= 0xFF;
    Bytes b15(new_block.begin(), new_block.begin() + 15);
    struct Case {
        bool key;  // otherwise the seed
        const unsigned char *data;
        int32_t len;
        int32_t result;
    };
    for (Case c :
         {Case{true, long_input.data(), 32, 0}, Case{true, b15.data(), 15, -1}, Case{true, nullptr, 16, -1},
          Case{false, long_input.data(), 32, 0}, Case{false, b15.data(), 15, -1}, Case{false, nullptr, 16, -1}}) {
        drbg_handle *h = make();
        Model m = Model::primed(kKey, kSeed);
        int32_t r = c.key ? CypDrbgSetRandKey(h, c.data, c.len) : CypDrbgSetRandSeed(h, c.data, c.len);
        EXPECT_EQ(r, c.result) << (c.key ? "key" : "seed") << " length " << c.len;
        // Only the chosen half of the state changes, and the model takes no step here: unlike
        // init, the setters do not prime. After a refusal both K and V must be as before.
        if (r == 0) (c.key ? m.key : m.v) = new_block;
        EXPECT_EQ(to_hex(draw(h, 32)), to_hex(m.output(32))) << (c.key ? "key" : "seed") << " length " << c.len;
    }
}

TEST_F(DrbgHandle, AddRandSeedEntropyFoldsDigestIntoV) {
    const char data[] = "seed material";
    struct Case {
        const void *data;
        int32_t len;
        bool folds;
    };
    // The length 13 leaves out the string's terminating zero. Empty, negative or null input still
    // returns 0 but must leave V untouched.
    for (Case c : {Case{data, 13, true}, Case{data, 0, false}, Case{data, -1, false}, Case{nullptr, 13, false}}) {
        drbg_handle *h = make();
        Model m = Model::primed(kKey, kSeed);
        EXPECT_EQ(CypDrbgAddRandSeedEntropy(h, c.data, c.len), 0);
        if (c.folds) {
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(static_cast<const unsigned char *>(c.data), static_cast<size_t>(c.len), digest);
            // Only the first 16 of the digest's 32 bytes are used, and K stays the same.
            for (size_t i = 0; i < 16; ++i) m.v[i] ^= digest[i];
        }
        EXPECT_EQ(to_hex(draw(h, 32)), to_hex(m.output(32))) << "length " << c.len;
    }
}

TEST_F(DrbgHandle, KnownAnswerTestOnEveryHandle) {
    for (drbg_handle *h : {static_cast<drbg_handle *>(nullptr), &g_default_drbg, make()}) {
        EXPECT_EQ(CypDrbgDoKatTests(h, 0), 0);
        EXPECT_EQ(CypDrbgDoKatTests(h, 1), -1);
    }
}

TEST_F(DrbgHandle, CleanupLeavesDefaultAloneAndReleasesCallersState) {
    EXPECT_EQ(CypDrbgCleanup(nullptr), 0);
    EXPECT_EQ(CypDrbgCleanup(&g_default_drbg), 0);
    // Cleanup of the default handle reports success without releasing it, so drawing must still
    // work.
    draw(nullptr, 16);

    drbg_handle *h = make();
    EXPECT_EQ(CypDrbgCleanup(h), 0);
    EXPECT_EQ(h->state, nullptr);
    EXPECT_EQ(h->ops, &g_default_drbg_ops);
    unsigned char out[16];
    EXPECT_EQ(CypDrbgGetRandBytes(h, out, 16), -1);
    EXPECT_EQ(CypDrbgSetRandKey(h, kKey.data(), 16), -1);
    // The table stays on the handle after cleanup, so a second call still reaches it and succeeds
    // with a null state. TearDown relies on this.
    EXPECT_EQ(CypDrbgCleanup(h), 0);
}

TEST_F(DrbgHandle, HandleWithoutTableFails) {
    // With no table there is nothing to dispatch to, so even cleanup fails, unlike on a handle
    // that was already cleaned up.
    drbg_handle h{nullptr, nullptr};
    unsigned char out[16];
    EXPECT_EQ(CypDrbgGetRandBytes(&h, out, 16), -1);
    EXPECT_EQ(CypDrbgDoKatTests(&h, 0), -1);
    EXPECT_EQ(CypDrbgCleanup(&h), -1);
}

// The continuous test: a DT chosen so that the next R repeats the last block.
TEST_F(DrbgHandle, RepeatedBlockFailsWithoutCopyingIt) {
    // Must come before make(), because init's priming step already takes a DT from the script.
    Block r1 = queue_repeat();
    drbg_handle *h = make();
    Bytes out(48, 0xAA);
    // The first block is already in the buffer when the second repeats it. The call then gives
    // -999 instead of a length, and the last 32 bytes keep their 0xAA.
    EXPECT_EQ(CypDrbgGetRandBytes(h, out.data(), 48), -999);
    Bytes expected(r1.begin(), r1.end());
    expected.resize(48, 0xAA);
    EXPECT_EQ(to_hex(out), to_hex(expected));
    // The priming step, R1 and the repeat. A fourth step would mean generation went on after the
    // failure.
    EXPECT_EQ(script_steps(), 3);
}

// A caller's table: every export reaches its slot with the handle's state and
// the caller's arguments, and returns the slot's result unchanged.
struct Recorded {
    void **init_state = nullptr;
    const void *p = nullptr;
    int32_t len = 0;
    void *state = nullptr;
} g_rec;
// Only its address matters: it stands as the state that the other slots must receive.
int g_marker;

// Declared through the slot's function type. A definition with different parameters would be a
// separate overload, leaving the function named in kFakeOps undefined.
drbg_init_fn fake_init;
int32_t fake_init(void **state, const unsigned char *key, int32_t key_len, const unsigned char *, int32_t) {
    g_rec = {state, key, key_len, nullptr};
    *state = &g_marker;
    // Each fake returns a different number, with mixed signs, so a call sent to the wrong slot or
    // a result altered on the way shows up.
    return 41;
}
drbg_set_rand_key_fn fake_key;
int32_t fake_key(void *state, const unsigned char *key, int32_t len) {
    g_rec = {nullptr, key, len, state};
    return -42;
}
drbg_set_rand_seed_fn fake_seed;
int32_t fake_seed(void *state, const unsigned char *seed, int32_t len) {
    g_rec = {nullptr, seed, len, state};
    return 43;
}
drbg_add_rand_seed_entropy_fn fake_entropy;
int32_t fake_entropy(void *state, const void *data, int32_t len) {
    g_rec = {nullptr, data, len, state};
    return -44;
}
drbg_get_rand_bytes_fn fake_bytes;
int32_t fake_bytes(void *state, unsigned char *out, int32_t len) {
    g_rec = {nullptr, out, len, state};
    return 45;
}
drbg_cleanup_fn fake_cleanup;
int32_t fake_cleanup(void *state) {
    g_rec = {nullptr, nullptr, 0, state};
    return -46;
}
drbg_do_kat_tests_fn fake_kat;
int32_t fake_kat(void *state, int32_t force_failure) {
    g_rec = {nullptr, nullptr, force_failure, state};
    return 47;
}
// Filled by position, so the order must follow the members of drbg_ops. The key and seed fakes
// have the same signature, so swapping them would still compile.
const drbg_ops kFakeOps = {fake_init, fake_key, fake_seed, fake_entropy, fake_bytes, fake_cleanup, fake_kat};

TEST_F(DrbgHandle, CallersTableServedUnchanged) {
    drbg_handle h{};
    unsigned char buf[8] = {};
    EXPECT_EQ(CypDrbgInit(&h, &kFakeOps, buf, 5, buf, 6), 41);
    EXPECT_EQ(g_rec.init_state, &h.state);
    EXPECT_EQ(g_rec.p, buf);
    EXPECT_EQ(g_rec.len, 5);
    EXPECT_EQ(h.state, &g_marker);
    EXPECT_EQ(h.ops, &kFakeOps);

    struct Case {
        const char *name;
        std::function<int32_t()> call;
        int32_t expected, len;
        const void *p;
    };
    const Case cases[] = {
        {"key", [&] { return CypDrbgSetRandKey(&h, buf, 1); }, -42, 1, buf},
        {"seed", [&] { return CypDrbgSetRandSeed(&h, buf, 2); }, 43, 2, buf},
        {"entropy", [&] { return CypDrbgAddRandSeedEntropy(&h, buf, 3); }, -44, 3, buf},
        {"bytes", [&] { return CypDrbgGetRandBytes(&h, buf, 4); }, 45, 4, buf},
        {"kat", [&] { return CypDrbgDoKatTests(&h, 9); }, 47, 9, nullptr},
        {"cleanup", [&] { return CypDrbgCleanup(&h); }, -46, 0, nullptr},
    };
    for (const Case &c : cases) {
        // Cleared first, so an export that never reaches its slot leaves a null state instead of
        // the previous call's record.
        g_rec = {};
        EXPECT_EQ(c.call(), c.expected) << c.name;
        EXPECT_EQ(g_rec.state, &g_marker) << c.name;
        EXPECT_EQ(g_rec.len, c.len) << c.name;
        EXPECT_EQ(g_rec.p, c.p) << c.name;
    }
    // Its cleanup decides what becomes of its state.
    EXPECT_EQ(h.state, &g_marker);
}

// An empty slot in a caller's table, or nowhere to put the bytes, fails
// instead of jumping through or writing to a null pointer.
TEST_F(DrbgHandle, NullSlotOrOutputFails) {
    EXPECT_EQ(CypDrbgGetRandBytes(nullptr, nullptr, 16), -1);
    // With length 0 there is nothing to write, so a null output is accepted.
    EXPECT_EQ(CypDrbgGetRandBytes(nullptr, nullptr, 0), 0);
    const drbg_ops empty{};
    drbg_handle h{};
    EXPECT_EQ(CypDrbgInit(&h, &empty, nullptr, 0, nullptr, 0), -1);
    // Set by hand with a non-null state, so the failures below come from the empty slots and not
    // from a missing state.
    h = {&g_marker, &empty};
    unsigned char buf[16];
    EXPECT_EQ(CypDrbgSetRandKey(&h, buf, 16), -1);
    EXPECT_EQ(CypDrbgSetRandSeed(&h, buf, 16), -1);
    EXPECT_EQ(CypDrbgAddRandSeedEntropy(&h, buf, 16), -1);
    EXPECT_EQ(CypDrbgGetRandBytes(&h, buf, 16), -1);
    EXPECT_EQ(CypDrbgDoKatTests(&h, 0), -1);
    EXPECT_EQ(CypDrbgCleanup(&h), -1);
}

TEST_F(DrbgHandle, ManyThreadsOnOneHandleNeverRepeatABlock) {
    script_stop();  // the real clock
    drbg_handle *h = make();
    constexpr int kThreads = 8, kCalls = 400, kLen = 32;
    std::vector<Bytes> outputs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                unsigned char buf[kLen];
                // A failed draw just ends the thread. Its output is then short, which the size
                // check after the join reports.
                if (CypDrbgGetRandBytes(h, buf, kLen) != kLen) return;
                // The vector is sized before the threads start and each one appends only to its
                // own element, so the test needs no lock of its own.
                outputs[t].insert(outputs[t].end(), buf, buf + kLen);
            }
        });
    for (std::thread &t : threads) t.join();
    std::set<Bytes> blocks;
    for (const Bytes &o : outputs) {
        ASSERT_EQ(o.size(), size_t{kCalls * kLen});
        for (size_t i = 0; i < o.size(); i += 16) blocks.emplace(o.begin() + i, o.begin() + i + 16);
    }
    // The set drops duplicates, so one repeated block lowers the count: 8 threads x 400 calls x 32
    // bytes / 16 gives 6400 distinct blocks.
    EXPECT_EQ(blocks.size(), size_t{kThreads * kCalls * kLen / 16});
}

}  // namespace
