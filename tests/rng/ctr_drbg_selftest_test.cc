// The DRBG self-test exports. Test-vector results are checked against
// OpenSSL's own CTR-DRBG (AES-256-CTR, derivation function) fed from its
// TEST-RAND source, not against values of this library.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "rng/drbg_vectors.h"
#include "rng/internal.h"
#include "rng/status.h"
#include "support/hex.h"
#include "support/test_main.h"

namespace cx::rng {
namespace {

using test::Bytes;
using test::to_hex;

// The record has no length fields, so a field of 32 zero bytes stands for an absent string and
// gives length 0. Any non-zero byte makes all 32 bytes count.
size_t optional_len(const unsigned char *field) {
    return std::any_of(field, field + 32, [](unsigned char b) { return b != 0; }) ? 32 : 0;
}

// Loads what the source will hand out next, so it has to run before each instantiate or reseed
// that draws on it. A null nonce leaves that parameter out, as a reseed takes entropy only. The
// three slots are entropy, the optional nonce and the end marker. The casts are there because
// OSSL_PARAM holds non-const pointers; setting parameters only reads them.
void set_test_source(EVP_RAND_CTX *source, const unsigned char *entropy, const unsigned char *nonce) {
    OSSL_PARAM params[3];
    OSSL_PARAM *p = params;
    *p++ =
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, const_cast<unsigned char *>(entropy), 32);
    if (nonce != nullptr)
        *p++ =
            OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, const_cast<unsigned char *>(nonce), 16);
    *p = OSSL_PARAM_construct_end();
    ASSERT_EQ(EVP_RAND_CTX_set_params(source, params), 1);
}

// ReturnedBits of the record as OpenSSL computes them.
Bytes openssl_returned_bits(const ctr_drbg_test_vector &r) {
    // The generator is created with the test source as its parent, so its entropy and nonce come
    // from the record and the result is repeatable.
    Bytes out(32);
    EVP_RAND *test_rand = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
    EVP_RAND *ctr = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
    EVP_RAND_CTX *source = EVP_RAND_CTX_new(test_rand, nullptr);
    EVP_RAND_CTX *drbg = EVP_RAND_CTX_new(ctr, source);
    // ASSERT_* returns from the enclosing function and so needs one that returns void. Inside this
    // lambda a failed step skips the remaining ones but still reaches the frees below, which
    // accept null.
    [&] {
        ASSERT_NE(drbg, nullptr);
        // The parent has to offer at least the strength that the generator is asked for, so this
        // is set before instantiation.
        unsigned int strength = 256;
        OSSL_PARAM sp[] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
                           OSSL_PARAM_construct_end()};
        ASSERT_EQ(EVP_RAND_CTX_set_params(source, sp), 1);
        int use_df = 1;
        OSSL_PARAM dp[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER,
                                                            const_cast<char *>("AES-256-CTR"), 0),
                           OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &use_df), OSSL_PARAM_construct_end()};
        ASSERT_EQ(EVP_RAND_CTX_set_params(drbg, dp), 1);

        set_test_source(source, r.entropy_input, r.nonce);
        ASSERT_EQ(EVP_RAND_instantiate(drbg, strength, 0, r.personalization_string,
                                       optional_len(r.personalization_string), nullptr),
                  1);
        // The source must hold the reseed entropy before the reseed call, or the generator would
        // be given the instantiation entropy again.
        set_test_source(source, r.entropy_input_reseed, nullptr);
        ASSERT_EQ(EVP_RAND_reseed(drbg, 0, nullptr, 0, r.additional_input_reseed,
                                  optional_len(r.additional_input_reseed)),
                  1);
        // Both calls write to the same buffer, so the second overwrites the first and only its 32
        // bytes are returned. The first still matters, because it moves the state on. Prediction
        // resistance is 0 in both, so neither asks for a reseed.
        ASSERT_EQ(EVP_RAND_generate(drbg, out.data(), 32, strength, 0, r.additional_input_1,
                                    optional_len(r.additional_input_1)),
                  1);
        ASSERT_EQ(EVP_RAND_generate(drbg, out.data(), 32, strength, 0, r.additional_input_2,
                                    optional_len(r.additional_input_2)),
                  1);
    }();
    EVP_RAND_CTX_free(drbg);
    EVP_RAND_CTX_free(source);
    EVP_RAND_free(ctr);
    EVP_RAND_free(test_rand);
    return out;
}

// Byte i is seed * 31 + i * 7 + 1 modulo 256: seed 10 starts with 311 - 256 = 55, then 62, 69 and
// so on.
void fill(unsigned char *field, size_t len, unsigned char seed) {
    for (size_t i = 0; i < len; ++i) field[i] = static_cast<unsigned char>(seed * 31 + i * 7 + 1);
}

// Bits that select which optional fields of a record are filled; they are combined with |.
enum Fields : unsigned {
    kPers = 1,
    kAddReseed = 2,
    kAdd1 = 4,
    kAdd2 = 8,
};

// Fields that are not selected keep the zeros of the initialization, which optional_len reads as
// absent. Each field has its own seed offset, so mixing up two of them changes the expected bits.
ctr_drbg_test_vector make_record(unsigned fields, unsigned char seed) {
    ctr_drbg_test_vector r{};
    fill(r.entropy_input, 32, seed);
    fill(r.nonce, 16, seed + 1);
    fill(r.entropy_input_reseed, 32, seed + 2);
    if (fields & kPers) fill(r.personalization_string, 32, seed + 3);
    if (fields & kAddReseed) fill(r.additional_input_reseed, 32, seed + 4);
    if (fields & kAdd1) fill(r.additional_input_1, 32, seed + 5);
    if (fields & kAdd2) fill(r.additional_input_2, 32, seed + 6);
    return r;
}

// The record is taken by value, so the caller's copy stays unwritten. OpenSSL's answer is computed
// before the call under test touches the record.
void expect_matches_openssl(ctr_drbg_test_vector record, const std::string &label) {
    SCOPED_TRACE(label);
    const Bytes expected = openssl_returned_bits(record);
    ctr_drbg_test_vector before = record;
    ASSERT_EQ(CypFipsTvCtrDrbgAes256(&record, sizeof record), 0);
    EXPECT_EQ(to_hex(record.returned_bits, 32), to_hex(expected));
    // Only ReturnedBits is written.
    std::memcpy(before.returned_bits, record.returned_bits, 32);
    EXPECT_EQ(std::memcmp(&before, &record, sizeof record), 0);
}

TEST(CtrDrbgTestVector, RecordsWithAndWithoutOptionalFieldsMatchOpenSsl) {
    // No optional field, each one alone, both additional inputs, and all four together.
    const unsigned combos[] =
        {0, kPers, kAddReseed, kAdd1, kAdd2, kAdd1 | kAdd2, kPers | kAddReseed | kAdd1 | kAdd2};
    unsigned char seed = 10;
    for (unsigned fields : combos)
        expect_matches_openssl(make_record(fields, seed++), "fields " + std::to_string(fields));

    // A single non-zero byte makes the whole 32-byte field count.
    ctr_drbg_test_vector one_byte = make_record(0, 40);
    // The only non-zero byte is the last one here and the first one in the record below, so a
    // presence check that stops short at either end would show.
    one_byte.personalization_string[31] = 0x01;
    expect_matches_openssl(one_byte, "personalization 00..01");
    ctr_drbg_test_vector one_add = make_record(0, 41);
    one_add.additional_input_2[0] = 0x80;
    expect_matches_openssl(one_add, "second additional input 80..00");
}

TEST(CtrDrbgTestVector, CavpVectorsWith32ByteOutputsMatchOpenSsl) {
    CX_REQUIRE_VECTORS();
    std::vector<test::CtrDrbgVector> vectors = test::load_ctr_drbg_vectors();
    ASSERT_EQ(vectors.size(), 240u);
    // An absent value leaves the field zero. Any other length than the field's own fails, since
    // the record could not express it.
    auto put = [](unsigned char *field, size_t field_len, const Bytes &b) {
        ASSERT_TRUE(b.empty() || b.size() == field_len);
        std::copy(b.begin(), b.end(), field);
    };
    for (const test::CtrDrbgVector &v : vectors) {
        ctr_drbg_test_vector r{};
        put(r.entropy_input, 32, v.entropy);
        put(r.nonce, 16, v.nonce);
        put(r.personalization_string, 32, v.personalization);
        put(r.entropy_input_reseed, 32, v.entropy_reseed);
        put(r.additional_input_reseed, 32, v.additional_reseed);
        put(r.additional_input_1, 32, v.additional_1);
        put(r.additional_input_2, 32, v.additional_2);
        expect_matches_openssl(r, v.label);
    }
}

TEST(CtrDrbgTestVector, SameRecordGivesTheSameBitsWhateverTheProcessGeneratorDoes) {
    // The copy is made before the first call writes its result into the original, so both calls
    // start from equal records.
    ctr_drbg_test_vector a = make_record(kPers | kAdd1, 60), b = a;
    ASSERT_EQ(CypFipsTvCtrDrbgAes256(&a, sizeof a), 0);
    // A draw and added seed material change the process generator between the two calls. Equal
    // results show that the test vector runs on a state of its own.
    unsigned char junk[100];
    ASSERT_EQ(CypGetRandomBytes(junk, sizeof junk), 100);
    CypAddRandSeedEntropy("x", 1);
    ASSERT_EQ(CypFipsTvCtrDrbgAes256(&b, sizeof b), 0);
    EXPECT_EQ(to_hex(a.returned_bits, 32), to_hex(b.returned_bits, 32));
}

TEST(CtrDrbgTestVector, RefusesNullRecordAndWrongLengths) {
    ctr_drbg_test_vector r = make_record(0, 70);
    std::memset(r.returned_bits, 0x3C, 32);
    const ctr_drbg_test_vector before = r;
    // The length must be exactly the record size, seven fields of 32 bytes and a nonce of 16,
    // which is 240. One less, one more and the negated size are all refused.
    for (int32_t len : {0, 239, 241, -240}) EXPECT_EQ(CypFipsTvCtrDrbgAes256(&r, len), kBadArgument) << len;
    EXPECT_EQ(CypFipsTvCtrDrbgAes256(nullptr, 240), kBadArgument);
    // A refused call leaves the whole record as it was, including the 0x3C bytes in the result
    // field.
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
}

TEST(CtrDrbgSelfTest, PassesOrReportsTheForcedFailureAndAdvancesTheGenerator) {
    EXPECT_EQ(CypFipsKatCtrDrbgAes256(0), 0);
    // The last block and the counter are sampled after the passing run, so the comparisons below
    // cover just the two forced ones.
    Bytes last(g_last_block, g_last_block + 32);
    const uint32_t counter = g_ctr_drbg.reseed_counter;
    EXPECT_EQ(CypFipsKatCtrDrbgAes256(1), kSelfTestForcedFailure);
    EXPECT_EQ(CypFipsKatCtrDrbgAes256(-1), kSelfTestForcedFailure);
    EXPECT_NE(to_hex(g_last_block, 32), to_hex(last));
    // A forced failure is only reported after the generator has been used: each of the two runs
    // raises the counter by one.
    EXPECT_EQ(g_ctr_drbg.reseed_counter, counter + 2);
}

}  // namespace
}  // namespace cx::rng
