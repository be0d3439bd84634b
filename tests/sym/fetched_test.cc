// The one-shot exports' algorithms, fetched once: from the provider the
// default context's providers and default properties choose now, after
// every change of them, and not kept for a thread with a default context of
// its own. Each case runs in a forked child, since it changes process-wide
// OpenSSL state.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <functional>
#include <string>

#include "cxcrypt.h"
#include "support/child.h"
#include "support/hex.h"
#include "sym/internal.h"

namespace cx::sym {
namespace {

// Directory of the FIPS module and its configuration, set by the build. When it is empty, the two
// tests that need a FIPS provider skip themselves.
const std::string kFipsAppFiles = CXCRYPT_FIPS_APP_FILES_DIR;
constexpr char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Names the provider behind the digest the library holds at this moment. "none" stands for a null
// result from fetched_digest, which means that nothing is held for the calling thread.
std::string digest_provider() {
    const EVP_MD *md = fetched_digest(Digest::kSha256);
    return md != nullptr ? OSSL_PROVIDER_get0_name(EVP_MD_get0_provider(md)) : "none";
}

std::string cipher_provider() {
    const EVP_CIPHER *c = fetched_cipher(Cipher::kAes256Cbc);
    return c != nullptr ? OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(c)) : "none";
}

// Asks the template context for its MAC, and the MAC for its provider. The const_cast is needed
// because OpenSSL's getter takes a non-const pointer; the template is only read.
std::string hmac_provider() {
    const EVP_MAC_CTX *t = fetched_hmac_template(Digest::kSha256);
    return t != nullptr
               ? OSSL_PROVIDER_get0_name(EVP_MAC_get0_provider(EVP_MAC_CTX_get0_mac(const_cast<EVP_MAC_CTX *>(t))))
               : "none";
}

// The exports' results wherever their algorithms come from.
void expect_exports_work() {
    unsigned char md[32];
    uint32_t md_len = 0;
    // A failed ASSERT leaves this function but not its caller, so a calling test goes on to its
    // next step with the failure recorded.
    ASSERT_EQ(CypSha256(md, &md_len, "abc", 3), md);
    EXPECT_EQ(md_len, 32u);
    EXPECT_EQ(test::to_hex(md, 32), kSha256Abc);
    // SP 800-38A F.2.5, first block.
    const test::Bytes key = test::from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const test::Bytes iv = test::from_hex("000102030405060708090a0b0c0d0e0f");
    const test::Bytes pt = test::from_hex("6bc1bee22e409f96e93d7e117393172a");
    unsigned char ct[16];
    int32_t ct_len = 0;
    // The key length is given in bits: 32 bytes are 256. One block goes in and ct has room for one
    // block, so this relies on the export adding no padding, which would make the output 32 bytes.
    ASSERT_EQ(CypAesCbcEncrypt(ct, &ct_len, pt.data(), 16, key.data(), 256, iv.data()), 0);
    EXPECT_EQ(test::to_hex(ct, 16), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
    // RFC 4231 test case 2.
    unsigned char mac[32];
    uint32_t mac_len = 0;
    const char data[] = "what do ya want for nothing?";
    // sizeof data - 1 leaves out the terminating null, giving the 28 bytes of the published
    // message.
    ASSERT_EQ(CypHmacSha256(mac, &mac_len, reinterpret_cast<const unsigned char *>(data), sizeof data - 1, "Jefe",
                            4),
              mac);
    EXPECT_EQ(mac_len, 32u);
    EXPECT_EQ(test::to_hex(mac, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The HMAC one-shot gives what HMAC() gives with the provider in use, for
// keys a provider may judge differently (short, empty, none).
void expect_hmac_as_openssl() {
    const unsigned char data[] = "what do ya want for nothing?";
    // The bytes after "Jefe" are zero. HMAC pads short keys with zeros up to the block, so the
    // 4-byte and the 32-byte key give the same MAC, and what differs between them is only the
    // length a provider gets to judge.
    const unsigned char key[32] = {'J', 'e', 'f', 'e'};
    struct {
        const unsigned char *key;
        int32_t len;
    } keys[] = {{key, 4}, {key, 32}, {key, 0}, {nullptr, 0}};
    for (const auto &k : keys) {
        unsigned char ours[32] = {}, theirs[32] = {};
        // Both lengths start at 7, which is no MAC's length. If HMAC() refuses a key and stores
        // nothing, the export must leave its 7 alone as well.
        uint32_t ours_len = 7, theirs_len = 7;
        unsigned char *r = CypHmacSha256(ours, &ours_len, data, sizeof data - 1, k.key, k.len);
        unsigned char *t = HMAC(EVP_sha256(), k.key, k.len, data, sizeof data - 1, theirs, &theirs_len);
        // A refused key leaves entries in OpenSSL's error queue; clearing them keeps one row from
        // affecting the next.
        ERR_clear_error();
        // Only null against non-null can be compared, since each call returns its own buffer.
        EXPECT_EQ(r == nullptr, t == nullptr) << k.len << "-byte key";
        EXPECT_EQ(ours_len, theirs_len) << k.len << "-byte key";
        EXPECT_EQ(test::to_hex(ours, 32), test::to_hex(theirs, 32)) << k.len << "-byte key";
    }
}

// Failures recorded in the child stay in the child's memory, so they are carried to the parent by
// the exit code, with r.out as the explanation. An ASSERT that ends body early is still seen by
// HasFailure.
void expect_in_child(const std::function<void()> &body) {
    test::ChildResult r = test::run_in_child([&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST(FetchedOnce, FollowsTheFipsPropertyAndTheDefaultProperties) {
    if (kFipsAppFiles.empty()) GTEST_SKIP() << "no FIPS provider module configured";
    expect_in_child([] {
        // These first calls also fill the held algorithms before anything changes. Without them
        // the later checks would show a first fetch, not the replacement of one already held.
        EXPECT_EQ(digest_provider(), "default");
        EXPECT_EQ(cipher_provider(), "default");
        EXPECT_EQ(hmac_provider(), "default");
        expect_exports_work();
        // Set before the configuration is loaded, so that a module it activates is looked for in
        // this directory. The null context means the process-wide default one.
        OSSL_PROVIDER_set_default_search_path(nullptr, kFipsAppFiles.c_str());
        ASSERT_EQ(OSSL_LIB_CTX_load_config(nullptr, (kFipsAppFiles + "/fipsmodule.cnf").c_str()), 1);
        ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1);
        EXPECT_EQ(digest_provider(), "fips");
        EXPECT_EQ(cipher_provider(), "fips");
        EXPECT_EQ(hmac_provider(), "fips");
        expect_exports_work();
        expect_hmac_as_openssl();
        // No provider is unloaded here. Only the default properties change, and that alone must
        // bring the algorithms back to the default provider.
        ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 0), 1);
        ASSERT_EQ(EVP_set_default_properties(nullptr, "provider=default"), 1);
        EXPECT_EQ(digest_provider(), "default");
        EXPECT_EQ(cipher_provider(), "default");
        EXPECT_EQ(hmac_provider(), "default");
        expect_exports_work();
    });
}

TEST(FetchedOnce, FollowsTheProvidersOfTheDefaultContext) {
    if (kFipsAppFiles.empty()) GTEST_SKIP() << "no FIPS provider module configured";
    expect_in_child([] {
        // The question mark makes the property a preference: with no FIPS provider loaded, the
        // fetch still succeeds with the default one.
        ASSERT_EQ(EVP_set_default_properties(nullptr, "?provider=fips"), 1);
        EXPECT_EQ(digest_provider(), "default");
        // The preferred provider arrives: it is used from the next call on.
        OSSL_PROVIDER_set_default_search_path(nullptr, kFipsAppFiles.c_str());
        ASSERT_EQ(OSSL_LIB_CTX_load_config(nullptr, (kFipsAppFiles + "/fipsmodule.cnf").c_str()), 1);
        // The properties are the same as at the check before, so the switch can only come from the
        // provider having been loaded.
        EXPECT_EQ(digest_provider(), "fips");
        expect_exports_work();
        // Any provider coming or going counts as a change.
        const uint32_t before = fetch_changes_for_testing();
        OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        // The legacy module may not be installed, in which case this part is passed over.
        if (legacy != nullptr) {
            // Only growth is required, as one load may count as more than one change.
            EXPECT_GT(fetch_changes_for_testing(), before);
            const uint32_t loaded = fetch_changes_for_testing();
            ASSERT_EQ(OSSL_PROVIDER_unload(legacy), 1);
            EXPECT_GT(fetch_changes_for_testing(), loaded);
        }
        EXPECT_EQ(digest_provider(), "fips");
        expect_exports_work();
    });
}

TEST(FetchedOnce, NotKeptForAThreadWithItsOwnDefaultContext) {
    expect_in_child([] {
        OSSL_LIB_CTX *own = OSSL_LIB_CTX_new();
        ASSERT_NE(own, nullptr);
        // Changes the default context of the calling thread alone and returns the previous one,
        // which is kept for restoring.
        OSSL_LIB_CTX *before = OSSL_LIB_CTX_set0_default(own);
        EXPECT_EQ(fetched_digest(Digest::kSha256), nullptr);
        EXPECT_EQ(fetched_cipher(Cipher::kAes256Cbc), nullptr);
        EXPECT_EQ(fetched_hmac_template(Digest::kSha256), nullptr);
        // The three getters gave null just now, so the exports have to obtain their algorithms
        // without the held ones and still give the same results.
        expect_exports_work();
        // The previous default goes back before own is freed; otherwise the thread would be left
        // with a freed context as its default.
        OSSL_LIB_CTX_set0_default(before);
        // The null results applied only while the thread had its own context: with the old default
        // back, the held algorithm is available again.
        EXPECT_NE(fetched_digest(Digest::kSha256), nullptr);
        OSSL_LIB_CTX_free(own);
    });
}

}  // namespace
}  // namespace cx::sym
