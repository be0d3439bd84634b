// CTR_DRBG core: CAVP vectors, the derivation function against an independent
// CBC-MAC construction, block structure, counter limits, buffer alignment.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <tuple>

#include "rng/drbg_vectors.h"
#include "rng/internal.h"
#include "rng/status.h"
#include "support/hex.h"
#include "support/test_main.h"

namespace cx::rng {
namespace {

using test::Bytes;
using test::to_hex;

// AES-256-CBC without padding through EVP, independent of the code under test.
Bytes aes256_cbc(const unsigned char *key, const unsigned char *iv, const Bytes &in) {
    // Padding is off, so the input must be a multiple of 16 bytes. The output buffer still has a
    // spare block, the room EVP asks for in general, and is cut to the bytes written.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// With a zero IV, the first CBC block is the plain encryption of the input block.
Bytes aes256_block(const unsigned char *key, const unsigned char *in) {
    static const unsigned char zero_iv[16] = {};
    return aes256_cbc(key, zero_iv, Bytes(in, in + 16));
}

// SP 800-90A Block_Cipher_df from its definition: BCC is CBC-MAC under K, the
// output stage is CBC over zero blocks with X as IV.
Bytes reference_df(const std::vector<Bytes> &inputs, uint32_t n) {
    // S is L and N as big-endian 32-bit numbers, the inputs, a 0x80 byte, then zeros up to a block
    // boundary. With 15 input bytes that is 8 + 15 + 1 = 24, padded to 32; with no input it is 9,
    // padded to 16.
    Bytes s;
    uint32_t l = 0;
    for (const Bytes &in : inputs) l += static_cast<uint32_t>(in.size());
    for (uint32_t v : {l, n})
        for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<unsigned char>(v >> shift));
    for (const Bytes &in : inputs) s.insert(s.end(), in.begin(), in.end());
    s.push_back(0x80);
    while (s.size() % 16 != 0) s.push_back(0);
    unsigned char k[32];
    for (int i = 0; i < 32; ++i) k[i] = static_cast<unsigned char>(i);
    Bytes temp;
    // Three MACs of 16 bytes give the 48 bytes needed: 32 for the key and 16 for X. Each runs over
    // a block that starts with the round number as a big-endian 32-bit value, hence byte 3,
    // followed by S.
    for (unsigned char i = 0; i < 3; ++i) {
        Bytes block(16, 0);
        block[3] = i;
        block.insert(block.end(), s.begin(), s.end());
        static const unsigned char zero_iv[16] = {};
        Bytes mac = aes256_cbc(k, zero_iv, block);
        // The last ciphertext block is the MAC; the earlier ones are only chaining values.
        temp.insert(temp.end(), mac.end() - 16, mac.end());
    }
    // The output is made in whole blocks and then cut: n = 17 encrypts 32 zero bytes and keeps 17.
    Bytes out = aes256_cbc(temp.data(), temp.data() + 32, Bytes((n + 15) / 16 * 16, 0));
    out.resize(n);
    return out;
}

// A state's value: counter, key and V (its cipher context is a cache).
std::string state_hex(const ctr_drbg_state &s) {
    return std::to_string(s.reseed_counter) + "/" + to_hex(s.key.raw(), 32) + "/" + to_hex(s.v, 16);
}

// Expands the state's current key separately, so that a test can work out expected blocks without
// using the state's own cipher context. Take it before a generate call, which replaces the key.
AES_KEY schedule_of(const ctr_drbg_state &s) {
    AES_KEY key;
    CypAesEncryptSetKey(&key, s.key.raw(), 256);
    return key;
}

// Byte i is seed + 7 * i modulo 256. With length 0 the vector is empty and its data pointer may be
// null.
Bytes pattern(size_t len, unsigned char seed) {
    Bytes b(len);
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<unsigned char>(seed + 7 * i);
    return b;
}

class CtrDrbgCore : public ::testing::Test {
protected:
    // The tests read the shared tables directly or reach them through the derivation function, so
    // they must be set up first. A failed assertion here keeps the test body from running.
    void SetUp() override { ASSERT_EQ(ctr_drbg_init_tables(), 0); }

    // Fixed entropy and nonce give each test the same starting state, with no personalization
    // string and a reseed counter of 1.
    ctr_drbg_state instantiated() {
        Bytes entropy = pattern(32, 1), nonce = pattern(16, 2);
        ctr_drbg_state s{};
        EXPECT_EQ(ctr_drbg_instantiate(&s, entropy.data(), 32, nonce.data(), 16, nullptr, 0), kDrbgOk);
        return s;
    }
};

TEST_F(CtrDrbgCore, TablesHoldTheBccKeyAndFirstChainValues) {
    unsigned char k[32];
    for (int i = 0; i < 32; ++i) k[i] = static_cast<unsigned char>(i);
    // The first block of each round holds only the round number and zeros, so its encryption under
    // the fixed key doesn't depend on the input. The table keeps these three results as the chain
    // values to start from.
    for (unsigned char i = 0; i < 3; ++i) {
        unsigned char iv[16] = {0, 0, 0, i};
        EXPECT_EQ(to_hex(g_df_chain[i], 16), to_hex(aes256_block(k, iv))) << "entry " << int{i};
    }
    unsigned char zero_key[32] = {}, block[16] = {}, out[16];
    CypAesEncryptBlock(&g_zero_key, out, block);
    EXPECT_EQ(to_hex(out, 16), to_hex(aes256_block(zero_key, block)));
}

// Inputs and outputs are copied to buffers at this offset from a 16-byte
// boundary, so both the word-aligned and the byte-wise paths are exercised;
// each offset on OpenSSL's cipher context and on the low-level functions.
class CtrDrbgCavp : public CtrDrbgCore, public ::testing::WithParamInterface<std::tuple<size_t, bool>> {
protected:
    // The switch is global to the process. Without this reset a low-level run would carry over
    // into the tests that follow.
    void TearDown() override { aes_ecb_force_low_level_for_testing(false); }
};

TEST_P(CtrDrbgCavp, VectorsReproduceReturnedBits) {
    CX_REQUIRE_VECTORS();
    std::vector<test::CtrDrbgVector> vectors = test::load_ctr_drbg_vectors();
    // An exact count keeps the loop below from passing on an empty or partly read vector file.
    ASSERT_EQ(vectors.size(), 240u);
    const auto [off, low_level] = GetParam();
    aes_ecb_force_low_level_for_testing(low_level);
    for (const test::CtrDrbgVector &v : vectors) {
        bool evp_path = false;
        test::check_ctr_drbg_vector(v, off, &evp_path);
        EXPECT_EQ(evp_path, !low_level) << v.label;
    }
}

// Four offsets on two paths make eight runs. Offsets 0 and 4 are multiples of four, while 1 and 3
// are not.
INSTANTIATE_TEST_SUITE_P(Offsets, CtrDrbgCavp,
                         ::testing::Combine(::testing::Values(0, 1, 3, 4), ::testing::Bool()));

TEST_F(CtrDrbgCore, DerivationFunctionMatchesItsDefinition) {
    // The sets include no input at all, where L is 0, and a zero-length piece between two others,
    // which must add nothing to L or to the data.
    const std::vector<std::vector<Bytes>> input_sets = {
        {},
        {pattern(1, 9)},
        {pattern(8, 1), pattern(0, 2), pattern(7, 3)},  // 8 + L||N fills one block exactly
        {pattern(32, 4), pattern(16, 5), pattern(32, 6)},
        {pattern(100, 7)},
    };
    for (const auto &inputs : input_sets) {
        std::vector<const unsigned char *> ptrs;
        std::vector<int32_t> lens;
        for (const Bytes &b : inputs) {
            ptrs.push_back(b.data());
            lens.push_back(static_cast<int32_t>(b.size()));
        }
        // The lengths lie on and around a block boundary, then at three blocks and at the largest
        // length accepted. 15 and 17 need the last block cut.
        for (int32_t n : {1, 15, 16, 17, 48, 64}) {
            SCOPED_TRACE("inputs " + std::to_string(inputs.size()) + " n " + std::to_string(n));
            unsigned char out[64];
            ASSERT_EQ(ctr_drbg_df(ptrs.data(), lens.data(), static_cast<int32_t>(inputs.size()), out, n), kDrbgOk);
            EXPECT_EQ(to_hex(out, static_cast<size_t>(n)), to_hex(reference_df(inputs, static_cast<uint32_t>(n))));
        }
    }
}

TEST_F(CtrDrbgCore, DerivationFunctionRefusesLengthsOutsideOneTo64) {
    Bytes in = pattern(32, 1);
    const unsigned char *ptrs[] = {in.data()};
    const int32_t lens[] = {32};
    for (int32_t n : {0, -1, 65}) {
        unsigned char out[80];
        // The buffer is larger than any length tried, so the marker bytes show that a refused call
        // writes nothing, even for 65.
        std::memset(out, 0xA5, sizeof out);
        EXPECT_EQ(ctr_drbg_df(ptrs, lens, 1, out, n), kDrbgFail) << n;
        EXPECT_EQ(to_hex(out, sizeof out), to_hex(Bytes(sizeof out, 0xA5)));
    }
}

TEST_F(CtrDrbgCore, BccGivesTheSameChainWhateverThePiecesAndAlignment) {
    // 59 bytes are three whole blocks, which enter the chain, and 11 bytes that must stay
    // buffered.
    const Bytes data = pattern(59, 3);
    alignas(16) unsigned char unaligned[64 + 1];
    std::memcpy(unaligned + 1, data.data(), data.size());
    unsigned char start[16];
    std::memcpy(start, g_df_chain[1], 16);

    // Feeds the data in the given pieces from a fresh context and returns the chain with the
    // leftover bytes. The piece lengths have to add up to 59.
    auto run = [&](const unsigned char *src, std::initializer_list<int32_t> pieces) {
        bcc_context ctx{};
        unsigned char chain[16];
        std::memcpy(chain, start, 16);
        for (int32_t n : pieces) {
            bcc_update(&ctx, src, n, chain);
            src += n;
        }
        EXPECT_EQ(ctx.buffered, 59 % 16);
        return to_hex(chain, 16) + "/" + to_hex(ctx.block, static_cast<size_t>(ctx.buffered));
    };
    // CBC-MAC of the 48 whole bytes under K with the starting chain as IV.
    unsigned char k[32];
    for (int i = 0; i < 32; ++i) k[i] = static_cast<unsigned char>(i);
    Bytes mac = aes256_cbc(k, start, Bytes(data.begin(), data.begin() + 48));
    // The third ciphertext block, at offset 32, is the chain after 48 bytes; the 11 bytes after it
    // are the expected leftover.
    const std::string expected = to_hex(mac.data() + 32, 16) + "/" + to_hex(data.data() + 48, 11);

    EXPECT_EQ(run(data.data(), {59}), expected);
    EXPECT_EQ(run(unaligned + 1, {59}), expected);
    // After 1, 0 and 10 the buffer holds 11 bytes. The piece of 17 completes a block with 5 and
    // leaves 12, and the piece of 31 makes 43, which is two blocks and 11 left over.
    EXPECT_EQ(run(data.data(), {1, 0, 10, 17, 31}), expected);
    EXPECT_EQ(run(unaligned + 1, {1, 0, 10, 17, 31}), expected);
    EXPECT_EQ(run(data.data(), {16, 16, 16, 11}), expected);

    bcc_context ctx{};
    unsigned char chain[16];
    std::memcpy(chain, start, 16);
    // A null source or a negative length is ignored: nothing is buffered and the chain stays the
    // same.
    bcc_update(&ctx, nullptr, 16, chain);
    bcc_update(&ctx, data.data(), -5, chain);
    EXPECT_EQ(ctx.buffered, 0);
    EXPECT_EQ(to_hex(chain, 16), to_hex(start, 16));
}

// Generate of n bytes encrypts ceil(n / 16) successive counter values and
// returns the first n bytes of them, then the update takes three further
// values and replaces key and V. The lengths cross the blocks that one
// cipher call takes (64) and put the update's blocks on either side of it.
TEST_F(CtrDrbgCore, GenerateEncryptsSuccessiveCountersThenUpdates) {
    // With the update's three blocks, 61 * 16 bytes need exactly 64 blocks and 62 * 16 - 5 need
    // 65, one past a single cipher call. At 64 * 16 the output alone fills the call, so the
    // update's blocks all fall after it.
    for (int32_t n : {20, 32, 1023, 61 * 16, 62 * 16 - 5, 64 * 16, 67 * 16 + 1, 5000}) {
        SCOPED_TRACE("length " + std::to_string(n));
        ctr_drbg_state s = instantiated();
        const ctr_drbg_state before = s;
        const AES_KEY before_key = schedule_of(before);
        const size_t out_blocks = (static_cast<size_t>(n) + 15) / 16;
        unsigned char v[16];
        std::memcpy(v, before.v, 16);
        Bytes blocks((out_blocks + 3) * 16);
        for (size_t b = 0; b < out_blocks + 3; ++b) {
            // Adds one to the 16-byte big-endian counter: the carry moves left only while a byte
            // wraps to 0. The increment comes before the encryption, so the first output block is
            // that of V + 1.
            for (int i = 15; i >= 0 && ++v[i] == 0; --i) {
            }
            CypAesEncryptBlock(&before_key, &blocks[b * 16], v);
        }
        // Four marker bytes follow the requested length. For n = 20 two blocks are encrypted but
        // only 20 bytes may be written, so the rest of the second block must not spill over.
        Bytes out(static_cast<size_t>(n) + 4, 0xEE);
        ASSERT_EQ(ctr_drbg_generate(&s, out.data(), n, nullptr, 0), kDrbgOk);
        EXPECT_EQ(to_hex(out.data(), static_cast<size_t>(n)), to_hex(blocks.data(), static_cast<size_t>(n)));
        EXPECT_EQ(to_hex(out.data() + n, 4), "eeeeeeee");
        // Without additional input nothing is mixed into the update, so the first two of its
        // blocks are the new key as they stand and the third is the new V.
        EXPECT_EQ(to_hex(s.key.raw(), 32), to_hex(&blocks[out_blocks * 16], 32));
        EXPECT_EQ(to_hex(s.v, 16), to_hex(&blocks[(out_blocks + 2) * 16], 16));
        // The counter goes up once per call, from 1 to 2, however many blocks the call makes.
        EXPECT_EQ(s.reseed_counter, 2u);
    }
}

TEST_F(CtrDrbgCore, CounterWrapsFromAllOnesToZero) {
    ctr_drbg_state s = instantiated();
    // The increment before the first block carries through all 16 bytes, so the first output must
    // be the encryption of a zero block.
    std::memset(s.v, 0xFF, 16);
    const unsigned char zero[16] = {};
    unsigned char expected[16], out[16];
    const AES_KEY key = schedule_of(s);
    CypAesEncryptBlock(&key, expected, zero);
    ASSERT_EQ(ctr_drbg_generate(&s, out, 16, nullptr, 0), kDrbgOk);
    EXPECT_EQ(to_hex(out, 16), to_hex(expected, 16));
}

TEST_F(CtrDrbgCore, OutputIsTheSameForAlignedAndUnalignedBuffers) {
    const ctr_drbg_state start = instantiated();
    for (int32_t n : {16, 37, 64}) {
        // The extra byte in b leaves room for the shift by one, which makes that buffer unaligned.
        // Length 37 adds a partial last block to the comparison.
        alignas(16) unsigned char a[80], b[81];
        ctr_drbg_state s1 = start, s2 = start;
        ASSERT_EQ(ctr_drbg_generate(&s1, a, n, nullptr, 0), kDrbgOk);
        ASSERT_EQ(ctr_drbg_generate(&s2, b + 1, n, nullptr, 0), kDrbgOk);
        EXPECT_EQ(to_hex(a, static_cast<size_t>(n)), to_hex(b + 1, static_cast<size_t>(n))) << n;
        EXPECT_EQ(state_hex(s1), state_hex(s2));
    }
}

TEST_F(CtrDrbgCore, GenerateRefusesZeroLengthAndTheReseedLimit) {
    ctr_drbg_state s = instantiated();
    unsigned char out[32];
    std::memset(out, 0x5C, sizeof out);
    ctr_drbg_state before = s;
    EXPECT_EQ(ctr_drbg_generate(&s, out, 0, nullptr, 0), kDrbgFail);
    EXPECT_EQ(ctr_drbg_generate(&s, out, -1, nullptr, 0), kDrbgFail);
    EXPECT_EQ(state_hex(s), state_hex(before));

    // The counter starts at 1, so interval - 1 calls succeed and leave it equal to the interval.
    // The next call must be refused.
    for (uint32_t i = 1; i < kCtrDrbgReseedInterval; ++i)
        ASSERT_EQ(ctr_drbg_generate(&s, out, 32, nullptr, 0), kDrbgOk) << "call " << i;
    EXPECT_EQ(s.reseed_counter, kCtrDrbgReseedInterval);

    // The loop has overwritten the buffer, so the marker bytes are set again before checking that
    // a refused call writes no output.
    std::memset(out, 0x5C, sizeof out);
    before = s;
    EXPECT_EQ(ctr_drbg_generate(&s, out, 32, nullptr, 0), kDrbgFail);
    EXPECT_EQ(state_hex(s), state_hex(before));
    EXPECT_EQ(to_hex(out, sizeof out), to_hex(Bytes(sizeof out, 0x5C)));

    // A state carrying this mark is refused as well. The reseed below sets the counter back to 1,
    // after which generating works again.
    s.reseed_counter = kReinstantiateMark;
    EXPECT_EQ(ctr_drbg_generate(&s, out, 32, nullptr, 0), kDrbgFail);

    Bytes entropy = pattern(32, 8);
    ASSERT_EQ(ctr_drbg_reseed(&s, entropy.data(), 32, nullptr, 0), kDrbgOk);
    EXPECT_EQ(s.reseed_counter, 1u);
    EXPECT_EQ(ctr_drbg_generate(&s, out, 32, nullptr, 0), kDrbgOk);
}

TEST_F(CtrDrbgCore, PersonalizationAndAdditionalInputCountOnlyWhenPresent) {
    Bytes entropy = pattern(32, 1), nonce = pattern(16, 2), extra = pattern(32, 3);
    auto first_block = [&](const unsigned char *pers, int32_t pers_len) {
        ctr_drbg_state s{};
        EXPECT_EQ(ctr_drbg_instantiate(&s, entropy.data(), 32, nonce.data(), 16, pers, pers_len), kDrbgOk);
        unsigned char out[16];
        EXPECT_EQ(ctr_drbg_generate(&s, out, 16, nullptr, 0), kDrbgOk);
        return to_hex(out, 16);
    };
    // A null string or a length of 0 is the same as no string; L counts only
    // entropy and nonce then.
    EXPECT_EQ(first_block(nullptr, 32), first_block(nullptr, 0));
    EXPECT_EQ(first_block(extra.data(), 0), first_block(nullptr, 0));
    // A string that is present must change the output; without this check the two equalities above
    // would also hold if the string were always ignored.
    EXPECT_NE(first_block(extra.data(), 32), first_block(nullptr, 0));

    // All three states are copied before any of them generates, so a difference in output could
    // only come from how the additional input is treated.
    ctr_drbg_state plain = instantiated(), with_null = plain, with_empty = plain;
    unsigned char a[16], b[16], c[16];
    ctr_drbg_generate(&plain, a, 16, nullptr, 0);
    ctr_drbg_generate(&with_null, b, 16, nullptr, 32);
    ctr_drbg_generate(&with_empty, c, 16, extra.data(), 0);
    EXPECT_EQ(to_hex(a, 16), to_hex(b, 16));
    EXPECT_EQ(to_hex(a, 16), to_hex(c, 16));
}

}  // namespace
}  // namespace cx::rng
