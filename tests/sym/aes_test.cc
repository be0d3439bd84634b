// AES exports: published vectors one-shot and in steps, whole blocks only,
// key-length refusals, cipher-context results and the single-block exports.
#include <gtest/gtest.h>
#include <openssl/aes.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "cxcrypt.h"
#include "support/hex.h"
#include "sym/feed.h"

namespace {

using cx::test::Bytes;
using cx::test::from_hex;
using cx::test::to_hex;

using OneShotFn = int32_t (*)(unsigned char *, int32_t *, const unsigned char *, int32_t, const unsigned char *,
                              int32_t, const unsigned char *);
using InitFn = int32_t (*)(EVP_CIPHER_CTX *, const unsigned char *, int32_t, const unsigned char *);
using UpdateFn = int32_t (*)(EVP_CIPHER_CTX *, unsigned char *, int32_t *, const unsigned char *, int32_t);
using FinalFn = int32_t (*)(EVP_CIPHER_CTX *);

// One mode and direction through its exports.
struct Exports {
    // Becomes part of the GoogleTest case name, so it must stay within letters, digits and
    // underscores.
    const char *name;
    OneShotFn one_shot;
    InitFn init;
    UpdateFn update;
    // Takes the context alone, with no output buffer, so bytes still waiting for a full block have
    // nowhere to go.
    FinalFn final;
};

// The ECB exports take no IV; these adapters drop it.
template <auto EcbOneShot>
int32_t ecb_one_shot(unsigned char *out, int32_t *out_len, const unsigned char *in, int32_t in_len,
                     const unsigned char *key, int32_t key_bits, const unsigned char *) {
    // The export is a template argument, not a run-time one, so each instantiation is a plain
    // function whose address fits OneShotFn.
    return EcbOneShot(out, out_len, in, in_len, key, key_bits);
}
template <auto EcbInit>
int32_t ecb_init(EVP_CIPHER_CTX *ctx, const unsigned char *key, int32_t key_bits, const unsigned char *) {
    return EcbInit(ctx, key, key_bits);
}

constexpr Exports kCbcEncrypt{"CbcEncrypt", CypAesCbcEncrypt, CypAesCbcEncryptInit, CypAesCbcEncryptUpdate,
                              CypAesCbcEncryptFinal};
constexpr Exports kCbcDecrypt{"CbcDecrypt", CypAesCbcDecrypt, CypAesCbcDecryptInit, CypAesCbcDecryptUpdate,
                              CypAesCbcDecryptFinal};
constexpr Exports kEcbEncrypt{"EcbEncrypt", ecb_one_shot<CypAesEcbEncrypt>, ecb_init<CypAesEcbEncryptInit>,
                              CypAesEcbEncryptUpdate, CypAesEcbEncryptFinal};
constexpr Exports kEcbDecrypt{"EcbDecrypt", ecb_one_shot<CypAesEcbDecrypt>, ecb_init<CypAesEcbDecryptInit>,
                              CypAesEcbDecryptUpdate, CypAesEcbDecryptFinal};

// NIST SP 800-38A, appendix F.1 (ECB) and F.2 (CBC): one plaintext and IV,
// the three example keys.
constexpr const char *kPlaintext =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
// The ECB cases carry this IV too, since Case has one shape for both modes; their adapters ignore
// it.
constexpr const char *kIv = "000102030405060708090a0b0c0d0e0f";
// One row serves both directions, so encrypt and decrypt must name the same mode: the decrypting
// case feeds the ciphertext and expects the plaintext.
struct ModeVector {
    const Exports *encrypt;
    const Exports *decrypt;
    int32_t key_bits;
    const char *key;
    const char *ciphertext;
};
// Each ciphertext is 64 bytes, four blocks, like kPlaintext. The tests pass 64 as a literal, so a
// row of another size would need them changed.
const ModeVector kModeVectors[] = {
    {&kEcbEncrypt, &kEcbDecrypt, 128, "2b7e151628aed2a6abf7158809cf4f3c",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {&kEcbEncrypt, &kEcbDecrypt, 192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {&kEcbEncrypt, &kEcbDecrypt, 256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {&kCbcEncrypt, &kCbcDecrypt, 128, "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {&kCbcEncrypt, &kCbcDecrypt, 192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {&kCbcEncrypt, &kCbcDecrypt, 256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// A vector in one direction: what goes in and what must come out.
struct Case {
    const Exports *exports;
    int32_t key_bits;
    Bytes key, iv, in, out;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing parameter would be shown as a dump of raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.exports->name << " " << c.key_bits; }

// Turns the six vectors into twelve cases, encryption first and then decryption with input and
// output swapped.
std::vector<Case> cases() {
    std::vector<Case> all;
    for (const ModeVector &v : kModeVectors) {
        Bytes pt = from_hex(kPlaintext), ct = from_hex(v.ciphertext);
        all.push_back({v.encrypt, v.key_bits, from_hex(v.key), from_hex(kIv), pt, ct});
        all.push_back({v.decrypt, v.key_bits, from_hex(v.key), from_hex(kIv), ct, pt});
    }
    return all;
}

// Fill for output buffers, so that a byte the library wrote shows up. Real output can hold it too
// (byte 14 of the AES-192 ECB ciphertext is a5), so checks for no writes mostly compare a whole
// range. No expected output starts with it, which is what lets a test look at out[0] alone.
constexpr unsigned char kUntouched = 0xa5;
// A length no call here could report, being negative and no multiple of 16. Finding it afterwards
// shows that out_len was not stored to, not even with 0 or -1.
constexpr int32_t kUnsetLen = -12345;

// Releases a context through the library's own export, the partner of the one that made it.
// unique_ptr does not call this for a null pointer.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { CYP_EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Runs each test once per Case. The helpers bind the case's key, IV and input, so a test varies
// only the output, lengths and offset; tests that need null, shifted or shared buffers go through
// exports() with their own pointers.
class AesModeTest : public ::testing::TestWithParam<Case> {
protected:
    // The context is made by the member initializer, before this runs. A fatal failure here makes
    // GoogleTest skip the test body, so the bodies may use ctx_ without checking it.
    void SetUp() override { ASSERT_NE(ctx_, nullptr); }

    const Exports &exports() const { return *GetParam().exports; }

    // key_bits is a parameter so that a test can pair the case's real key bytes with a length the
    // library must refuse.
    int32_t one_shot(unsigned char *out, int32_t *out_len, size_t in_len, int32_t key_bits) const {
        const Case &c = GetParam();
        return exports().one_shot(out, out_len, c.in.data(), static_cast<int32_t>(in_len), c.key.data(), key_bits,
                                  c.iv.data());
    }

    int32_t init() {
        return exports().init(ctx_.get(), GetParam().key.data(), GetParam().key_bits, GetParam().iv.data());
    }

    // The offset moves the input only. The caller advances out itself, because output lags behind
    // input by up to 15 bytes held in the context.
    int32_t update(unsigned char *out, int32_t *out_len, size_t offset, size_t n) {
        return exports().update(ctx_.get(), out, out_len, GetParam().in.data() + offset, static_cast<int32_t>(n));
    }

    // The expected output cut to its first n bytes, in hex.
    std::string expected_hex(size_t n) const { return to_hex(GetParam().out.data(), n); }

    // GoogleTest builds a new fixture object for each test, so no cipher state passes from one
    // test to the next.
    CipherCtx ctx_{CYP_EVP_CIPHER_CTX_new()};
};

TEST_P(AesModeTest, OneShotGivesPublishedResult) {
    Bytes out(64, kUntouched);
    int32_t out_len = kUnsetLen;
    ASSERT_EQ(one_shot(out.data(), &out_len, 64, GetParam().key_bits), 0);
    EXPECT_EQ(out_len, 64);
    EXPECT_EQ(to_hex(out), expected_hex(64));
}

// Each Update writes exactly the blocks its input completes; partial input
// waits in the context for the next piece.
TEST_P(AesModeTest, StepwiseInUnevenPiecesGivesPublishedResult) {
    ASSERT_EQ(init(), 0);
    // The spare block past the 64 expected bytes catches a write that goes too far: it lands on
    // the fill, where the last check sees it, not outside the vector.
    Bytes out(64 + 16, kUntouched);
    size_t written = 0;
    cx::test::feed_in_pieces(64, [&](size_t offset, size_t n) {
        int32_t out_len = kUnsetLen;
        EXPECT_EQ(update(out.data() + written, &out_len, offset, n), 0);
        // All input so far, rounded down to whole blocks, less what earlier pieces gave. With 10
        // bytes already fed, a piece of 25 makes 35, so 32 are due; 5 more make 40, and 32 - 32
        // leaves 0.
        size_t completed = (offset + n) / 16 * 16 - written;
        EXPECT_EQ(out_len, static_cast<int32_t>(completed)) << "piece at " << offset << " of " << n;
        // Advances by the expected count, not by out_len, so a wrong report cannot push the next
        // write position out of the buffer.
        written += completed;
        // The ASSERT macros return void and so do not fit a lambda returning bool; a failure is
        // passed on through this result instead.
        return !::testing::Test::HasFailure();
    });
    EXPECT_EQ(exports().final(ctx_.get()), 0);
    EXPECT_EQ(to_hex(out.data(), 64), expected_hex(64));
    EXPECT_EQ(out[64], kUntouched);
}

TEST_P(AesModeTest, OneShotDropsTrailingPartialBlock) {
    Bytes out(32, kUntouched);
    int32_t out_len = kUnsetLen;
    // 20 bytes are one block and 4 left over. The call still succeeds, and the 4 bytes are neither
    // padded nor reported.
    ASSERT_EQ(one_shot(out.data(), &out_len, 20, GetParam().key_bits), 0);
    EXPECT_EQ(out_len, 16);
    // The first block depends only on the key, the IV and the first 16 input bytes, so the start
    // of the full vector is the right answer for the shorter input too.
    EXPECT_EQ(to_hex(out.data(), 16), expected_hex(16));
    EXPECT_EQ(to_hex(out.data() + 16, 16), to_hex(Bytes(16, kUntouched)));
}

TEST_P(AesModeTest, UnsupportedKeyLengthFailsAndWritesNothing) {
    // Besides lengths far from AES's three, this tries one bit past a valid one and a valid one
    // negated. The case's key holds at most 32 bytes, so 512 has to be refused before that much
    // key is read.
    for (int32_t key_bits : {64, 0, 512, 129, -128}) {
        SCOPED_TRACE(key_bits);
        Bytes out(64, kUntouched);
        int32_t out_len = kUnsetLen;
        EXPECT_EQ(one_shot(out.data(), &out_len, 64, key_bits), -1);
        EXPECT_EQ(out_len, kUnsetLen);
        EXPECT_EQ(to_hex(out), to_hex(Bytes(64, kUntouched)));
        // Init reports a bad key length as -1, like the one-shot call, whereas the AES_KEY exports
        // tested below use -2 for it.
        EXPECT_EQ(exports().init(ctx_.get(), GetParam().key.data(), key_bits, GetParam().iv.data()), -1);
    }
}

TEST_P(AesModeTest, NullOutLenStillWritesOutput) {
    Bytes out(64, kUntouched);
    // Only the length pointer is optional: a null input or output buffer is refused with -1.
    ASSERT_EQ(one_shot(out.data(), nullptr, 64, GetParam().key_bits), 0);
    EXPECT_EQ(to_hex(out), expected_hex(64));

    // A separate buffer, so the result of the one-shot call cannot pass for that of the stepwise
    // one.
    Bytes stepwise(64, kUntouched);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(update(stepwise.data(), nullptr, 0, 64), 0);
    EXPECT_EQ(to_hex(stepwise), expected_hex(64));
}

// Ten bytes stay in the context; six more complete the first block. Final
// discards what is left and the next Init starts from the key and IV again.
TEST_P(AesModeTest, FinalDiscardsPartialBlockAndNextInitStartsAfresh) {
    Bytes out(32, kUntouched);
    int32_t out_len = kUnsetLen;
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(update(out.data(), &out_len, 0, 10), 0);
    // The length is stored as 0 when no block is complete, not left as it was.
    EXPECT_EQ(out_len, 0);
    EXPECT_EQ(out[0], kUntouched);
    EXPECT_EQ(update(out.data(), &out_len, 10, 6), 0);
    EXPECT_EQ(out_len, 16);
    EXPECT_EQ(to_hex(out.data(), 16), expected_hex(16));
    // Leaves 5 bytes pending, which Final must drop while still returning 0.
    EXPECT_EQ(update(out.data() + 16, &out_len, 16, 5), 0);
    EXPECT_EQ(out_len, 0);
    EXPECT_EQ(exports().final(ctx_.get()), 0);
    EXPECT_EQ(to_hex(out.data() + 16, 16), to_hex(Bytes(16, kUntouched)));

    Bytes again(16, kUntouched);
    // Had the 5 pending bytes survived, the next 16 would complete a block made of the wrong
    // bytes; had the CBC chain survived, the block would not start from the IV. Either would
    // change the result below.
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(update(again.data(), &out_len, 0, 16), 0);
    EXPECT_EQ(out_len, 16);
    EXPECT_EQ(to_hex(again), expected_hex(16));
    EXPECT_EQ(exports().final(ctx_.get()), 0);
}

// OpenSSL refuses a negative length only down to -16 and writes past the
// output below that; a null buffer or context it reads through.
TEST_P(AesModeTest, NegativeLengthsAndNullArgumentsAreRefusedUntouched) {
    // The context is made ready first, so the refusals below come from the bad argument and not
    // from a missing key.
    ASSERT_EQ(init(), 0);
    // -16 and -17 lie on either side of the limit described above, and INT32_MIN has no positive
    // counterpart in 32 bits.
    for (int32_t in_len : {-1, -16, -17, -64, -4096, INT32_MIN}) {
        SCOPED_TRACE(in_len);
        Bytes out(64, kUntouched);
        int32_t out_len = kUnsetLen;
        const Case &c = GetParam();
        EXPECT_EQ(exports().one_shot(out.data(), &out_len, c.in.data(), in_len, c.key.data(), c.key_bits,
                                     c.iv.data()),
                  -1);
        EXPECT_EQ(exports().update(ctx_.get(), out.data(), &out_len, c.in.data(), in_len), -1);
        EXPECT_EQ(out_len, kUnsetLen);
        EXPECT_EQ(to_hex(out), to_hex(Bytes(64, kUntouched)));
    }
    Bytes out(64, kUntouched);
    int32_t out_len = kUnsetLen;
    const Case &c = GetParam();
    struct Row {
        const char *what;
        EVP_CIPHER_CTX *ctx;
        unsigned char *out;
        const unsigned char *in;
    } rows[] = {{"null context", nullptr, out.data(), c.in.data()},
                {"null out", ctx_.get(), nullptr, c.in.data()},
                {"null in", ctx_.get(), out.data(), nullptr}};
    // Each row spoils one argument and keeps the others valid, so a refusal can only come from
    // that one.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(exports().update(row.ctx, row.out, &out_len, row.in, 32), -1);
        // The one-shot call takes no context, so the null context row has nothing to test there.
        if (row.ctx != nullptr) {
            EXPECT_EQ(exports().one_shot(row.out, &out_len, row.in, 32, c.key.data(), c.key_bits, c.iv.data()),
                      -1);
        }
    }
    EXPECT_EQ(exports().init(nullptr, c.key.data(), c.key_bits, c.iv.data()), -1);
    // The rows and the Init call share one out_len, so this single check covers them all.
    EXPECT_EQ(out_len, kUnsetLen);
    // The context still works after the refusals.
    EXPECT_EQ(update(out.data(), &out_len, 0, 64), 0);
    // Init ran only once, at the top. This matches only if no refused Update left bytes in the
    // context or moved the CBC chain on.
    EXPECT_EQ(to_hex(out), expected_hex(64));
}

// Output that overlaps the input other than exactly would be read after it
// was written: refused, nothing written. The same buffer for both is fine.
TEST_P(AesModeTest, OneShotRefusesPartlyOverlappingOutput) {
    const Case &c = GetParam();
    // With 64 bytes of input, a shift of less than 64 either way overlaps. The list holds both
    // whole-block and odd shifts, so block alignment does not excuse an overlap.
    for (std::ptrdiff_t shift : {-32, -16, -1, 1, 15, 16, 48}) {
        SCOPED_TRACE(shift);
        // The input sits in the middle third, leaving 64 bytes on each side. Output shifted by -64
        // to 64 therefore stays inside the buffer.
        Bytes buf(192, kUntouched);
        unsigned char *in = buf.data() + 64;
        std::copy(c.in.begin(), c.in.end(), in);
        // Taken after the input is copied in, so the comparison covers the input as well as the
        // fill around it.
        const Bytes before = buf;
        int32_t out_len = kUnsetLen;
        EXPECT_EQ(exports().one_shot(in + shift, &out_len, in, 64, c.key.data(), c.key_bits, c.iv.data()), -1);
        EXPECT_EQ(out_len, kUnsetLen);
        EXPECT_EQ(to_hex(buf), to_hex(before));
    }
    // Output ending where the input starts, or starting where it ends, does
    // not overlap it.
    for (std::ptrdiff_t shift : {-64, 64}) {
        SCOPED_TRACE(shift);
        Bytes buf(192, kUntouched);
        unsigned char *in = buf.data() + 64;
        std::copy(c.in.begin(), c.in.end(), in);
        int32_t out_len = kUnsetLen;
        ASSERT_EQ(exports().one_shot(in + shift, &out_len, in, 64, c.key.data(), c.key_bits, c.iv.data()), 0);
        EXPECT_EQ(to_hex(in + shift, 64), expected_hex(64));
    }
    // A copy, because the case's input is const and this call overwrites its buffer with the
    // output.
    Bytes same = c.in;
    int32_t out_len = kUnsetLen;
    ASSERT_EQ(exports().one_shot(same.data(), &out_len, same.data(), 64, c.key.data(), c.key_bits, c.iv.data()),
              0);
    EXPECT_EQ(out_len, 64);
    EXPECT_EQ(to_hex(same), expected_hex(64));
}

// Gives names such as CbcEncrypt128. GoogleTest needs them unique within the suite, which mode,
// direction and key size together ensure.
INSTANTIATE_TEST_SUITE_P(Sp800_38a, AesModeTest, ::testing::ValuesIn(cases()), [](const auto &case_info) {
    return case_info.param.exports->name + std::to_string(case_info.param.key_bits);
});

// CBC without an IV has no defined result: the one-shot exports refuse it
// rather than chaining from zeros.
TEST(AesCbcOneShot, NullIvIsRefusedAndNothingWritten) {
    // The key fits 256 bits and the input is two whole blocks, so the null IV is the only reason
    // left to refuse.
    const Bytes key(32, 0x11), in(32, 0x22);
    for (OneShotFn one_shot : {CypAesCbcEncrypt, CypAesCbcDecrypt}) {
        Bytes out(32, kUntouched);
        int32_t out_len = kUnsetLen;
        EXPECT_EQ(one_shot(out.data(), &out_len, in.data(), 32, key.data(), 256, nullptr), -1);
        EXPECT_EQ(out_len, kUnsetLen);
        EXPECT_EQ(to_hex(out), to_hex(Bytes(32, kUntouched)));
    }
}

// The reset export returns OpenSSL's own 1; the Final exports, which reset
// the same way, return the status 0.
TEST(AesCipherContext, ResetReturnsOneAndFinalZero) {
    CipherCtx ctx(CYP_EVP_CIPHER_CTX_new());
    ASSERT_NE(ctx, nullptr);
    const Bytes key(16, 0x11), iv(16, 0x22);
    ASSERT_EQ(CypAesCbcEncryptInit(ctx.get(), key.data(), 128, iv.data()), 0);
    EXPECT_EQ(CYP_EVP_CIPHER_CTX_reset(ctx.get()), 1);
    // The context was reset just above and has no cipher set, yet Final still reports success.
    EXPECT_EQ(CypAesCbcEncryptFinal(ctx.get()), 0);
    // The same context goes through the Final exports of the other modes, so the result does not
    // depend on which Init came before.
    for (FinalFn final : {CypAesCbcDecryptFinal, CypAesEcbEncryptFinal, CypAesEcbDecryptFinal})
        EXPECT_EQ(final(ctx.get()), 0);
}

// FIPS 197, appendix C: the example block under the three example keys.
struct BlockVector {
    int32_t key_bits;
    const char *key;
    const char *ciphertext;
};
void PrintTo(const BlockVector &v, std::ostream *os) { *os << "AES-" << v.key_bits; }
constexpr const char *kBlockPlaintext = "00112233445566778899aabbccddeeff";
const BlockVector kBlockVectors[] = {
    {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};

// Needs no members: it only ties the vector to the test, which keeps its schedule on the stack.
class AesBlockTest : public ::testing::TestWithParam<BlockVector> {};

TEST_P(AesBlockTest, EncryptsExampleAndDecryptsItBackInPlace) {
    const BlockVector &v = GetParam();
    const Bytes key = from_hex(v.key);
    const Bytes pt = from_hex(kBlockPlaintext);
    AES_KEY schedule;
    ASSERT_EQ(CypAesEncryptSetKey(&schedule, key.data(), v.key_bits), 0);
    unsigned char block[16];
    EXPECT_EQ(CypAesEncryptBlock(&schedule, block, pt.data()), 0);
    // The left side is a std::string, so this compares text, not pointers, and the vectors must be
    // in the lower case to_hex gives.
    EXPECT_EQ(to_hex(block, 16), v.ciphertext);

    // Decryption needs a key schedule of its own, so the same AES_KEY is set again before the
    // block goes back.
    ASSERT_EQ(CypAesDecryptSetKey(&schedule, key.data(), v.key_bits), 0);
    // Input and output are the same 16 bytes, so the ciphertext is replaced by the plaintext it
    // came from.
    EXPECT_EQ(CypAesDecryptBlock(&schedule, block, block), 0);
    EXPECT_EQ(to_hex(block, 16), kBlockPlaintext);
}

INSTANTIATE_TEST_SUITE_P(Fips197, AesBlockTest, ::testing::ValuesIn(kBlockVectors),
                         [](const auto &case_info) { return "Aes" + std::to_string(case_info.param.key_bits); });

TEST(AesBlock, NullArgumentsAreRefused) {
    AES_KEY schedule;
    const Bytes key(16, 0x11);
    // A valid schedule, so the null pointer is the only fault in the refused calls.
    ASSERT_EQ(CypAesEncryptSetKey(&schedule, key.data(), 128), 0);
    unsigned char block[16] = {};
    for (auto *block_fn : {CypAesEncryptBlock, CypAesDecryptBlock}) {
        EXPECT_EQ(block_fn(nullptr, block, block), -1);
        EXPECT_EQ(block_fn(&schedule, nullptr, block), -1);
        EXPECT_EQ(block_fn(&schedule, block, nullptr), -1);
        // With the nulls gone the same call succeeds. The decrypting export gets an encryption
        // schedule here, which is enough because only the status is checked.
        EXPECT_EQ(block_fn(&schedule, block, block), 0);
    }
}

TEST(AesSetKey, ReturnsItsCodes) {
    struct Row {
        bool null_schedule, null_key;
        int32_t key_bits, expected;
    };
    // A null pointer gives -1 and an unsupported length -2. The row with both nulls and 320 bits
    // expects -1, so the pointers must be checked before the length.
    const Row rows[] = {
        {true, false, 128, -1}, {false, true, 256, -1}, {true, true, 320, -1},   {false, false, 320, -2},
        {false, false, 64, -2}, {false, false, 0, -2},  {false, false, 127, -2}, {false, false, 128, 0},
        {false, false, 192, 0}, {false, false, 256, 0},
    };
    using SetKeyFn = int32_t (*)(AES_KEY *, const unsigned char *, int32_t);
    // Sized for the longest key, 256 bits. The 320-bit rows would need 40 bytes, so the length
    // must be refused before the key is read.
    const unsigned char key[32] = {};
    for (SetKeyFn set_key : {CypAesEncryptSetKey, CypAesDecryptSetKey}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(::testing::Message() << (set_key == CypAesEncryptSetKey ? "encrypt" : "decrypt")
                                              << " schedule " << (r.null_schedule ? "null" : "set") << ", key "
                                              << (r.null_key ? "null" : "set") << ", " << r.key_bits << " bits");
            // A new schedule for each row, so no row can lean on what an earlier one set up.
            AES_KEY schedule;
            EXPECT_EQ(set_key(r.null_schedule ? nullptr : &schedule, r.null_key ? nullptr : key, r.key_bits),
                      r.expected);
        }
    }
}

}  // namespace
