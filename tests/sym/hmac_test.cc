// HMAC and PBKDF2 exports: published MACs and keys one-shot and in steps,
// through the fixed-digest exports and the descriptor ones.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cxcrypt.h"
#include "support/hex.h"
#include "sym/feed.h"

namespace {

using cx::test::Bytes;
using cx::test::bytes;
using cx::test::from_hex;
using cx::test::to_hex;

using OneShotFn = unsigned char *(*)(unsigned char *, uint32_t *, const unsigned char *, size_t, const void *,
                                     int32_t);
using InitFn = int (*)(HMAC_CTX *, const void *, int32_t);

// Ties a digest to its fixed-digest exports, to its descriptor and to the name by which
// reference_mac asks OpenSSL for it. The tests reach the exports through these pointers, so one
// test body serves all seven digests.
struct HmacDigest {
    const char *name;  // OpenSSL's name, for the reference MAC
    // Full MAC length in bytes. The exports must store this length even where a test case
    // publishes fewer bytes.
    size_t mac_len;
    OneShotFn one_shot;
    InitFn init;
    const EVP_MD *(*descriptor)();  // the library's export; OpenSSL's for SHA-3, which has none
};

// Cases point at these constants instead of copying them, so they have to live as long as the
// tests do.
const HmacDigest kSha1{"SHA1", 20, CypHmacSha1, CypHmacSha1Init, CypEvpMdSha1};
const HmacDigest kSha256{"SHA256", 32, CypHmacSha256, CypHmacSha256Init, CypEvpMdSha256};
const HmacDigest kSha384{"SHA384", 48, CypHmacSha384, CypHmacSha384Init, CypEvpMdSha384};
const HmacDigest kSha512{"SHA512", 64, CypHmacSha512, CypHmacSha512Init, CypEvpMdSha512};
const HmacDigest kSha3_256{"SHA3-256", 32, CypHmacSha3_256, CypHmacSha3_256Init, EVP_sha3_256};
const HmacDigest kSha3_384{"SHA3-384", 48, CypHmacSha3_384, CypHmacSha3_384Init, EVP_sha3_384};
const HmacDigest kSha3_512{"SHA3-512", 64, CypHmacSha3_512, CypHmacSha3_512Init, EVP_sha3_512};

// Takes its arguments in the order in which the RFCs describe such input: repeated(0x0b, 20) is
// twenty bytes of 0x0b.
Bytes repeated(unsigned char byte, size_t n) { return Bytes(n, byte); }

// One key and message for one digest, with the MAC it must give. GoogleTest uses the name in the
// test's name, so it has to be unique and free of hyphens and spaces.
struct Case {
    std::string name;
    const HmacDigest *digest;
    Bytes key, data;
    // Its length also decides how many bytes are compared: a 16-byte value checks the first 16
    // bytes of a longer MAC.
    Bytes expected;  // may be a prefix of the MAC (truncated cases); empty: OpenSSL's EVP_MAC
};

// Without this, GoogleTest would print a failing parameter as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// RFC 2202, section 3: HMAC-SHA-1 test cases 1 to 7.
void add_rfc2202(std::vector<Case> &all) {
    struct Row {
        Bytes key, data;
        const char *mac;
    };
    // Keys of 80 bytes in the last two rows exceed SHA-1's 64-byte block, so HMAC replaces them by
    // their hash. The row about truncation has the full 20-byte MAC here, unlike its counterpart
    // in RFC 4231.
    const Row rows[] = {
        {repeated(0x0b, 20), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {repeated(0xaa, 20), repeated(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeated(0xcd, 50),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {repeated(0x0c, 20), bytes("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {repeated(0xaa, 80), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {repeated(0xaa, 80), bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    // Incremented before use, so names count from 1 as the RFC's cases do. The order of the rows
    // therefore matters.
    int n = 0;
    for (const Row &r : rows)
        all.push_back({"Rfc2202Case" + std::to_string(++n), &kSha1, r.key, r.data, from_hex(r.mac)});
}

// RFC 4231, section 4: HMAC-SHA-256, -384 and -512 test cases 1 to 7. Case 5
// publishes only the first 128 bits. The same keys and data serve the SHA-3
// digests, whose reference is OpenSSL's EVP_MAC.
void add_rfc4231(std::vector<Case> &all) {
    struct Row {
        Bytes key, data;
        const char *sha256, *sha384, *sha512;
    };
    // A key of 131 bytes is longer than the blocks of SHA-256 (64) and of SHA-384 and SHA-512
    // (128), so all three hash it first. SHA3-256 has a 136-byte block, so there the same key is
    // used as it is, while SHA3-384 and SHA3-512, with blocks of 104 and 72 bytes, hash it.
    const Row rows[] = {
        {repeated(0x0b, 20), bytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
         "be9d914eeb61f1702e696c203a126854"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
         "caeab1a34d4a6b4b636e070a38bce737"},
        {repeated(0xaa, 20), repeated(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807"
         "b946a337bee8942674278859e13292fb"},
        {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeated(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063"
         "a5f19741120c4f2de2adebeb10a298dd"},
        {repeated(0x0c, 20), bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b",
         "3abf34c3503b2a23a46efc619baef897", "415fad6271580a531d4179bc891d87a6"},
        {repeated(0xaa, 131), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
         "95e64f73f63f0aec8b915a985d786598"},
        {repeated(0xaa, 131),
         bytes("This is a test using a larger than block-size key and a larger than block-size data. "
               "The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15"
         "134676fb6de0446065c97440fa8c6a58"},
    };
    int n = 0;
    // Each row becomes six cases, three with published MACs and three for SHA-3, so the seven rows
    // give 42.
    for (const Row &r : rows) {
        std::string name = "Rfc4231Case" + std::to_string(++n);
        all.push_back({name + "Sha256", &kSha256, r.key, r.data, from_hex(r.sha256)});
        all.push_back({name + "Sha384", &kSha384, r.key, r.data, from_hex(r.sha384)});
        all.push_back({name + "Sha512", &kSha512, r.key, r.data, from_hex(r.sha512)});
        for (const HmacDigest *sha3 : {&kSha3_256, &kSha3_384, &kSha3_512}) {
            std::string digest = sha3->name;
            // Dropping the first five characters turns "SHA3-256" into "256", and the case is
            // named Rfc4231Case1Sha3_256, without the hyphen that GoogleTest would refuse. The
            // empty last field makes SetUp compute the expected MAC.
            all.push_back({name + "Sha3_" + digest.substr(5), sha3, r.key, r.data, {}});
        }
    }
}

// Gives 49 cases, 7 from RFC 2202 and 42 from RFC 4231, and every HmacTest below runs once for
// each.
std::vector<Case> cases() {
    std::vector<Case> all;
    add_rfc2202(all);
    add_rfc4231(all);
    return all;
}

// OpenSSL's own HMAC through EVP_MAC, independent of the HMAC_ calls the
// library wraps.
Bytes reference_mac(const char *digest, const Bytes &key, const Bytes &data) {
    // If the fetch fails, ctx is left null as well and the function returns empty; unique_ptr does
    // not call its deleter on a null pointer.
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr,
                                                                  EVP_MAC_CTX_free);
    // An empty result is the failure signal here and at the calls below. It cannot be confused
    // with a MAC, which has at least one byte.
    if (!ctx) return {};
    // A size of 0 tells OpenSSL to measure the string itself. The const_cast is there because the
    // constructor function takes a non-const pointer.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(EVP_MAX_MD_SIZE);
    size_t out_len = 0;
    // Short-circuit evaluation keeps the required order of init, update and final, and skips the
    // rest once a call fails.
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1)
        return {};
    // The buffer was made for the longest possible digest and is cut to the bytes written, so its
    // size can serve as the MAC's length.
    out.resize(out_len);
    return out;
}

// Frees the context however the test ends, a failed ASSERT included.
struct HmacCtxFree {
    void operator()(HMAC_CTX *ctx) const { HMAC_CTX_free(ctx); }
};
using HmacCtx = std::unique_ptr<HMAC_CTX, HmacCtxFree>;

// Holds the expected MAC and a new HMAC context for each test. The expected value comes from the
// RFC or from EVP_MAC, so the exports are not checked against their own output.
class HmacTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        const Case &c = GetParam();
        // The reference is computed when the test runs and not while the cases are listed, so
        // trouble with OpenSSL shows up as a failed test with a message.
        expected_ = c.expected.empty() ? reference_mac(c.digest->name, c.key, c.data) : c.expected;
        // This guard matters: with an empty expected_ the checks would compare two empty strings
        // and pass whatever the export wrote.
        ASSERT_FALSE(expected_.empty()) << "no reference MAC from OpenSSL";
        ASSERT_NE(ctx_, nullptr);
    }

    const HmacDigest &digest() const { return *GetParam().digest; }
    // The exports take the key length as int32_t. The longest key among the cases has 131 bytes,
    // so nothing is lost in the cast.
    int32_t key_len() const { return static_cast<int32_t>(GetParam().key.size()); }

    // Checks a MAC and its stored length; a truncated case compares its prefix.
    void expect_mac(const unsigned char *mac, uint32_t mac_len) const {
        // The stored length is the full one even for truncated cases. In RFC 4231 case 5 with
        // SHA-256 it must be 32, while the line below compares 16 bytes.
        EXPECT_EQ(mac_len, digest().mac_len);
        EXPECT_EQ(to_hex(mac, expected_.size()), to_hex(expected_));
    }

    Bytes expected_;
    HmacCtx ctx_{HMAC_CTX_new()};
};

TEST_P(HmacTest, FixedDigestOneShot) {
    const Case &c = GetParam();
    unsigned char mac[EVP_MAX_MD_SIZE] = {};
    uint32_t mac_len = 0;
    // The fixed-digest exports take the data before the key, the reverse of CypHmac. The data
    // length is a size_t and the key length an int32_t.
    EXPECT_EQ(digest().one_shot(mac, &mac_len, c.data.data(), c.data.size(), c.key.data(), key_len()), mac);
    expect_mac(mac, mac_len);
}

TEST_P(HmacTest, FixedDigestInitThenUpdatesInUnevenPieces) {
    const Case &c = GetParam();
    // The stepwise HMAC exports return 1 for success, as OpenSSL's do, where the digest exports in
    // this library return 0.
    ASSERT_EQ(digest().init(ctx_.get(), c.key.data(), key_len()), 1);
    // The 28-byte message of case 2 arrives as 1, 0, 10 and 17 bytes, so an empty Update falls
    // between two that carry data and must leave the MAC unchanged.
    cx::test::feed_in_pieces(c.data.size(), [&](size_t offset, size_t n) {
        EXPECT_EQ(CypHmacUpdate(ctx_.get(), c.data.data() + offset, n), 1) << "piece at " << offset;
        // A failed piece ends the feeding, since what follows could only repeat the error.
        return !::testing::Test::HasFailure();
    });
    unsigned char mac[EVP_MAX_MD_SIZE] = {};
    uint32_t mac_len = 0;
    EXPECT_EQ(CypHmacFinal(ctx_.get(), mac, &mac_len), 1);
    expect_mac(mac, mac_len);
}

// CypHmac and CypHmacInitEx take the digest as a descriptor.
TEST_P(HmacTest, DescriptorExports) {
    const Case &c = GetParam();
    const EVP_MD *md = digest().descriptor();
    unsigned char mac[EVP_MAX_MD_SIZE] = {};
    uint32_t mac_len = 0;
    // Key first, then data, then the output: the argument order of OpenSSL's HMAC().
    EXPECT_EQ(CypHmac(md, c.key.data(), key_len(), c.data.data(), c.data.size(), mac, &mac_len), mac);
    expect_mac(mac, mac_len);

    // Has its own zeroed buffer, so the MAC from the one-shot above cannot hide a Final that
    // writes nothing.
    unsigned char stepwise[EVP_MAX_MD_SIZE] = {};
    uint32_t stepwise_len = 0;
    ASSERT_EQ(CypHmacInitEx(ctx_.get(), c.key.data(), key_len(), md, nullptr), 1);
    ASSERT_EQ(CypHmacUpdate(ctx_.get(), c.data.data(), c.data.size()), 1);
    EXPECT_EQ(CypHmacFinal(ctx_.get(), stepwise, &stepwise_len), 1);
    expect_mac(stepwise, stepwise_len);
}

TEST_P(HmacTest, NullLengthPointerStillWritesMac) {
    const Case &c = GetParam();
    unsigned char mac[EVP_MAX_MD_SIZE] = {};
    // The full MAC is still written when no length is asked for, so the buffer must have room for
    // it; the caller has to know the size from the digest.
    EXPECT_EQ(digest().one_shot(mac, nullptr, c.data.data(), c.data.size(), c.key.data(), key_len()), mac);
    EXPECT_EQ(to_hex(mac, expected_.size()), to_hex(expected_));

    unsigned char stepwise[EVP_MAX_MD_SIZE] = {};
    ASSERT_EQ(digest().init(ctx_.get(), c.key.data(), key_len()), 1);
    ASSERT_EQ(CypHmacUpdate(ctx_.get(), c.data.data(), c.data.size()), 1);
    EXPECT_EQ(CypHmacFinal(ctx_.get(), stepwise, nullptr), 1);
    EXPECT_EQ(to_hex(stepwise, expected_.size()), to_hex(expected_));
}

// ValuesIn keeps a copy of the cases, so the vector returned by cases() need not outlive this
// statement. Tests get names such as Published/HmacTest.FixedDigestOneShot/Rfc2202Case1.
INSTANTIATE_TEST_SUITE_P(Published, HmacTest, ::testing::ValuesIn(cases()),
                         [](const auto &case_info) { return case_info.param.name; });

TEST(Hmac, WithSha384DescriptorEqualsFixedDigestExport) {
    const Bytes key = bytes("Jefe"), data = bytes("what do ya want for nothing?");
    // Exactly the size of a SHA-384 MAC. Both calls also pass no length pointer, so the results
    // are compared over the known 48 bytes.
    unsigned char generic[48] = {}, fixed[48] = {};
    ASSERT_EQ(CypHmac(CypEvpMdSha384(), key.data(), 4, data.data(), data.size(), generic, nullptr), generic);
    ASSERT_EQ(CypHmacSha384(fixed, nullptr, data.data(), data.size(), key.data(), 4), fixed);
    EXPECT_EQ(to_hex(generic, 48), to_hex(fixed, 48));
}

// RFC 6070: PBKDF2-HMAC-SHA1 test vectors (the 16777216-iteration case is
// left out for its running time).
TEST(DeriveKey, Rfc6070Vectors) {
    struct Row {
        std::string password, salt;
        int32_t iterations;
        const char *key;
    };
    // The length of the expected key sets how much is derived: 20, 25 or 16 bytes. The 25-byte key
    // needs a second block of SHA-1 output, which is 20 bytes long, and the 16-byte key uses part
    // of one. The last row gives its lengths explicitly, because a string built from "pass\0word"
    // without one would stop after 4 bytes.
    const Row rows[] = {
        {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << r.password.size() << "-byte password, " << r.iterations << " iterations");
        const Bytes expected = from_hex(r.key);
        // Eight bytes of 0xa5 follow the room for the key as a guard against writing too far.
        Bytes out(expected.size() + 8, 0xa5);
        EXPECT_EQ(CypDeriveKey(r.password.data(), static_cast<int32_t>(r.password.size()),
                               reinterpret_cast<const unsigned char *>(r.salt.data()),
                               static_cast<int32_t>(r.salt.size()), r.iterations, out.data(),
                               static_cast<int32_t>(expected.size())),
                  1);
        EXPECT_EQ(to_hex(out.data(), expected.size()), to_hex(expected));
        // The guard must be intact. In the 16-byte case an export that copied the whole 20-byte
        // block would overwrite four of these bytes.
        EXPECT_EQ(to_hex(out.data() + expected.size(), 8), to_hex(Bytes(8, 0xa5)));
    }
}

}  // namespace

// OpenSSL reads a null context before it looks at it.
TEST(Hmac, NullContextIsRefused) {
    const unsigned char data[3] = {'a', 'b', 'c'};
    unsigned char mac[EVP_MAX_MD_SIZE];
    uint32_t mac_len = 0;
    // Refusal is 0 here, since 1 means success for the stepwise HMAC exports.
    EXPECT_EQ(CypHmacUpdate(nullptr, data, sizeof data), 0);
    EXPECT_EQ(CypHmacFinal(nullptr, mac, &mac_len), 0);
    // A refused Final must leave the length as it was.
    EXPECT_EQ(mac_len, 0u);
}

// Every one-shot HMAC export gives what OpenSSL's HMAC() gives for the same
// arguments, edge cases included: the same result pointer (the output
// buffer, null, or HMAC()'s own buffer when none is given), the same MAC and
// the same stored length (or none stored).
namespace {

// One way of calling a one-shot HMAC. The descriptor is always needed, since HMAC() is called with
// it for the expected outcome even when the export under test has its digest fixed.
struct OneShot {
    const char *name;
    const EVP_MD *(*descriptor)();
    // The export under test; null: CypHmac with the descriptor.
    OneShotFn fixed;
};

// Stands in the table like any other descriptor function, so the case of a null digest goes
// through the same loop.
const EVP_MD *no_descriptor() { return nullptr; }

const OneShot kOneShots[] = {
    {"CypHmacSha1", CypEvpMdSha1, CypHmacSha1},         {"CypHmacSha256", CypEvpMdSha256, CypHmacSha256},
    {"CypHmacSha384", CypEvpMdSha384, CypHmacSha384},   {"CypHmacSha512", CypEvpMdSha512, CypHmacSha512},
    {"CypHmacSha3_256", EVP_sha3_256, CypHmacSha3_256}, {"CypHmacSha3_384", EVP_sha3_384, CypHmacSha3_384},
    {"CypHmacSha3_512", EVP_sha3_512, CypHmacSha3_512}, {"CypHmac(sha1)", CypEvpMdSha1, nullptr},
    {"CypHmac(sha256)", CypEvpMdSha256, nullptr},       {"CypHmac(sha512)", CypEvpMdSha512, nullptr},
    {"CypHmac(sha3-384)", EVP_sha3_384, nullptr},       {"CypHmac(md5)", EVP_md5, nullptr},
    {"CypHmac(no descriptor)", no_descriptor, nullptr},
};

// One set of arguments. Whether a pointer is null is kept apart from its length, so that
// combinations such as a null key with length -1, or a real key with length 0, can be written
// down.
struct EdgeCase {
    const char *name;
    bool null_key;
    int32_t key_len;
    bool null_data;
    size_t data_len;
    bool null_out, null_len;
};

// The 200-byte key is longer than the largest block among the digests tested, SHA3-256's 136
// bytes, so it is hashed first for all of them. A data length of 28 covers the whole test message,
// and no row may ask for more.
const EdgeCase kEdgeCases[] = {
    {"plain", false, 4, false, 28, false, false},
    {"key longer than a block", false, 200, false, 28, false, false},
    {"empty key", false, 0, false, 28, false, false},
    {"null key, zero length", true, 0, false, 28, false, false},
    {"null key and null data, zero lengths", true, 0, true, 0, false, false},
    {"null key, negative length", true, -1, false, 28, false, false},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // OpenSSL asks malloc for the key's length as a size, which fails; the
    // sanitizers' allocators end the process on such a request instead.
    {"negative key length", false, -1, false, 28, false, false},
    {"most negative key length", false, INT32_MIN, false, 28, false, false},
#endif
    {"empty data", false, 4, false, 0, false, false},
    {"null data, zero length", false, 4, true, 0, false, false},
    {"no length pointer", false, 4, false, 28, false, true},
    {"no output buffer", false, 4, false, 28, true, false},
};

// Starting value of the length, far above any MAC's, so a length that was never stored can be told
// from one that was.
constexpr uint32_t kUntouched = 0xa5a5a5a5;

// What one call did, in a form that can be compared between two runs. Each run has its own buffer,
// so the returned pointer is reduced to null, the output buffer or some other one.
struct Outcome {
    bool null_result = false, own_buffer = false;
    std::string mac;
    uint32_t len = kUntouched;
};

// Joins all parts into one string, so a single failed comparison shows the whole of both outcomes.
std::string show(const Outcome &o) {
    return (o.null_result  ? "null"
            : o.own_buffer ? "output buffer"
                           : "another buffer") +
           std::string(", mac ") + o.mac + ", length " + std::to_string(o.len);
}

TEST(Hmac, OneShotExportsGiveWhatHmacGivesOnEdgeCases) {
    Bytes key_bytes(200);
    // Since 7 is odd, the 200 values are all different modulo 256 (1, 8, 15 and so on), and a key
    // read from the wrong place or cut short gives another MAC.
    for (size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    const Bytes data_bytes = bytes("what do ya want for nothing?");
    for (const OneShot &f : kOneShots) {
        for (const EdgeCase &c : kEdgeCases) {
            SCOPED_TRACE(std::string(f.name) + ", " + c.name);
            const EVP_MD *md = f.descriptor();
            const void *key = c.null_key ? nullptr : key_bytes.data();
            const unsigned char *data = c.null_data ? nullptr : data_bytes.data();
            // Makes the same call through OpenSSL or through the export, with the buffer and the
            // length prepared alike, so any difference in the outcome comes from the function
            // called.
            auto run = [&](bool ours) {
                // Eight bytes longer than the longest MAC and filled with a known byte. The whole
                // buffer goes into the outcome, so writing past the MAC, or writing anything on
                // failure, shows up as a difference.
                unsigned char buf[EVP_MAX_MD_SIZE + 8];
                std::fill(std::begin(buf), std::end(buf), 0x5a);
                Outcome o;
                unsigned char *out = c.null_out ? nullptr : buf;
                uint32_t *len = c.null_len ? nullptr : &o.len;
                unsigned char *r;
                if (!ours)
                    r = HMAC(md, key, c.key_len, data, c.data_len, out, len);
                else if (f.fixed != nullptr)
                    r = f.fixed(out, len, data, c.data_len, key, c.key_len);
                else
                    r = CypHmac(md, key, c.key_len, data, c.data_len, out, len);
                o.null_result = r == nullptr;
                o.own_buffer = r != nullptr && r == out;
                // After a null result the local buffer is examined instead, to see whether the
                // failed call wrote into it.
                const unsigned char *written = r != nullptr ? r : buf;
                // A buffer that is not ours is read for EVP_MAX_MD_SIZE bytes only, without the 8
                // extra ones that buf has. The bytes are copied into a string at once, because the
                // next call may reuse that buffer.
                o.mac = to_hex(written, sizeof buf - (r != nullptr && r != buf ? 8 : 0));
                // Calls that are meant to fail leave entries in the error queue, which should not
                // reach the next run.
                ERR_clear_error();
                return o;
            };
            // The two runs happen in this order, OpenSSL's first, as each declarator is completed
            // before the next begins.
            const Outcome expected = run(false), got = run(true);
            EXPECT_EQ(show(got), show(expected));
        }
    }
}

}  // namespace

// The one-shots share one fetched context per digest, copied by every call:
// threads at once all get the published MAC (RFC 4231 test case 2).
TEST(Hmac, OneShotsFromManyThreadsAtOnce) {
    const Bytes data = bytes("what do ya want for nothing?");
    const std::string expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
    // The threads only count mismatches and one check at the end reports them, so a broken build
    // gives one failure and not up to 2000.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Four threads with 500 calls each make overlapping use of the shared context likely.
            for (int i = 0; i < 500; ++i) {
                unsigned char mac[32];
                uint32_t mac_len = 0;
                // The order of the conditions matters: mac is uninitialized, and its bytes are
                // looked at only once the result and the length show that it was filled.
                if (CypHmacSha256(mac, &mac_len, data.data(), data.size(), "Jefe", 4) != mac || mac_len != 32 ||
                    to_hex(mac, 32) != expected)
                    ++wrong;
            }
        });
    // All threads must end before the count is read and before the locals they use by reference go
    // out of scope.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}
