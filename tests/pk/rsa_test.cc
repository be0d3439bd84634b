// RSA objects, PKCS#1 v1.5 signatures over a precomputed digest, and the
// big-number conversions, on a 2048-bit key made by OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "cxcrypt.h"
#include "support/hex.h"

namespace {

using cx::test::Bytes;
using cx::test::from_hex;
using cx::test::to_hex;

struct RsaFree {
    void operator()(RSA *key) const { CypRsaFree(key); }
};
using RsaKey = std::unique_ptr<RSA, RsaFree>;

struct BnFree {
    void operator()(BIGNUM *bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

class RsaTest : public ::testing::Test {
protected:
    // One key for the whole suite: generating it is the slow part.
    static void SetUpTestSuite() {
        EVP_PKEY *pkey = EVP_RSA_gen(2048);
        ASSERT_NE(pkey, nullptr);
        key_ = EVP_PKEY_get1_RSA(pkey);
        EVP_PKEY_free(pkey);
        ASSERT_NE(key_, nullptr);
    }
    static void TearDownTestSuite() {
        RSA_free(key_);
        key_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(key_, nullptr);
        ASSERT_NE(CypSha256(digest_, nullptr, "message to sign", 15), nullptr);
    }
    void TearDown() override { ERR_clear_error(); }

    // Signs digest_ with SHA-256 and checks the length the export stores.
    Bytes sign() const {
        Bytes sig(256 + 8, 0xa5);
        uint32_t sig_len = 0;
        EXPECT_EQ(CypRsaSign(key_, NID_sha256, sig.data(), &sig_len, digest_, sizeof digest_), 1);
        EXPECT_EQ(sig_len, 256u);
        EXPECT_EQ(to_hex(sig.data() + 256, 8), to_hex(Bytes(8, 0xa5)));
        sig.resize(256);
        return sig;
    }

    static RSA *key_;
    unsigned char digest_[32] = {};
};
RSA *RsaTest::key_ = nullptr;

TEST_F(RsaTest, SizesOf2048BitKey) {
    EXPECT_EQ(CypRsaSize(key_), 256);
    const BIGNUM *n = RSA_get0_n(key_);
    EXPECT_EQ(CypBnNumBytes(n), 256);
    EXPECT_EQ(CypBnNumBits(n), 2048);
}

// OpenSSL's own verification accepts the export's signature, so the
// library's argument order reaches RSA_sign as meant, not only round trips.
TEST_F(RsaTest, SignatureVerifiesWithExportAndWithOpenSsl) {
    Bytes sig = sign();
    EXPECT_EQ(CypRsaVerify(key_, NID_sha256, digest_, sizeof digest_, sig.data(), 256), 1);
    EXPECT_EQ(RSA_verify(NID_sha256, digest_, sizeof digest_, sig.data(), 256, key_), 1);
}

TEST_F(RsaTest, AlteredDigestSignatureOrTypeIsRejected) {
    const Bytes sig = sign();
    struct Row {
        const char *what;
        size_t digest_byte, sig_byte;  // byte to flip, or kNone
        int type;
    };
    constexpr size_t kNone = SIZE_MAX;
    const Row rows[] = {
        {"first digest byte", 0, kNone, NID_sha256},     {"last digest byte", 31, kNone, NID_sha256},
        {"first signature byte", kNone, 0, NID_sha256},  {"last signature byte", kNone, 255, NID_sha256},
        {"other digest type", kNone, kNone, NID_sha384},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        unsigned char digest[32];
        std::copy(std::begin(digest_), std::end(digest_), digest);
        Bytes altered = sig;
        if (r.digest_byte != kNone) digest[r.digest_byte] ^= 0x01;
        if (r.sig_byte != kNone) altered[r.sig_byte] ^= 0x01;
        EXPECT_EQ(CypRsaVerify(key_, r.type, digest, sizeof digest, altered.data(), 256), 0);
        ERR_clear_error();
    }
}

// A key made empty by CypRsaNew takes the public half and verifies with it.
TEST_F(RsaTest, NewKeyTakesPublicHalfAndVerifies) {
    RsaKey pub(CypRsaNew());
    ASSERT_NE(pub, nullptr);
    ASSERT_EQ(RSA_set0_key(pub.get(), BN_dup(RSA_get0_n(key_)), BN_dup(RSA_get0_e(key_)), nullptr), 1);
    EXPECT_EQ(CypRsaSize(pub.get()), 256);
    Bytes sig = sign();
    EXPECT_EQ(CypRsaVerify(pub.get(), NID_sha256, digest_, sizeof digest_, sig.data(), 256), 1);
}

TEST(BigNumber, BinToBnAndBack) {
    const Bytes e = from_hex("010001");
    Bn bn(CypBnBinToBn(nullptr, e.data(), 3));
    ASSERT_NE(bn, nullptr);
    EXPECT_EQ(BN_get_word(bn.get()), 65537u);
    unsigned char out[8] = {};
    EXPECT_EQ(CypBnBnToBin(bn.get(), out), 3);
    EXPECT_EQ(to_hex(out, sizeof out), "0100010000000000");

    Bn target(BN_new());
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(CypBnBinToBn(target.get(), e.data(), 3), target.get());
    EXPECT_EQ(BN_get_word(target.get()), 65537u);
}

TEST(BigNumber, BitAndByteLengths) {
    struct Row {
        const char *bytes;
        int32_t bits, byte_len;
    };
    const Row rows[] = {
        {"", 0, 0},     {"00", 0, 0},       {"01", 1, 1},    {"ff", 8, 1},
        {"01ff", 9, 2}, {"000001ff", 9, 2}, {"ffff", 16, 2}, {"010001", 17, 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string("bytes ") + r.bytes);
        const Bytes in = from_hex(r.bytes);
        Bn bn(CypBnBinToBn(nullptr, in.data(), static_cast<int32_t>(in.size())));
        ASSERT_NE(bn, nullptr);
        EXPECT_EQ(CypBnNumBits(bn.get()), r.bits);
        EXPECT_EQ(CypBnNumBytes(bn.get()), r.byte_len);
        // The byte form has no leading zeros.
        unsigned char out[8] = {};
        EXPECT_EQ(CypBnBnToBin(bn.get(), out), r.byte_len);
    }
}

}  // namespace

// OpenSSL reads through a null key, number or context, and through the absent
// modulus of an empty key: each export gives its failure value instead.
TEST(NullArguments, RsaBigNumberAndTlsExportsFail) {
    RsaKey empty(CypRsaNew());
    ASSERT_NE(empty, nullptr);
    unsigned char digest[32] = {};
    unsigned char sig[256] = {};
    uint32_t sig_len = 0;
    for (RSA *key : {static_cast<RSA *>(nullptr), empty.get()}) {
        SCOPED_TRACE(key == nullptr ? "null key" : "empty key");
        EXPECT_EQ(CypRsaSize(key), 0);
        EXPECT_EQ(CypRsaSign(key, NID_sha256, sig, &sig_len, digest, sizeof digest), 0);
        EXPECT_EQ(CypRsaVerify(key, NID_sha256, digest, sizeof digest, sig, sizeof sig), 0);
    }
    EXPECT_EQ(sig_len, 0u);
    EXPECT_EQ(CypBnNumBits(nullptr), 0);
    EXPECT_EQ(CypBnNumBytes(nullptr), 0);
    EXPECT_EQ(CypTlsCtxGetOptions(nullptr), 0u);
    EXPECT_EQ(CypTlsCtxSetOptions(nullptr, 4), 0u);
    EXPECT_EQ(CypTlsCtxClearOptions(nullptr, 4), 0u);
    EXPECT_EQ(CypTlsSetCipherList(nullptr, "AES128-SHA"), 0);
    // The frees have no failure to give: they take null as OpenSSL's do.
    CypRsaFree(nullptr);
    CypX509Free(nullptr);
    CypTlsCtxFree(nullptr);
    CYP_EVP_CIPHER_CTX_free(nullptr);
    ERR_clear_error();
}
