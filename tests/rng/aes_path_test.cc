// The generators' AES on OpenSSL's cipher context: libcrypto's built-in AES
// whatever the process's OpenSSL set-up (the default provider, the FIPS
// provider alone, no provider offering AES), and the same bytes as the
// low-level functions. Each case runs in a forked child, since it changes
// process-wide OpenSSL state.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <string>

#include "cxcrypt.h"
#include "ossl/internal.h"
#include "rng/drbg_vectors.h"
#include "rng/internal.h"
#include "rng/x931_internal.h"
#include "support/child.h"
#include "support/test_main.h"

namespace cx::rng {
namespace {

const std::string kFipsAppFiles = CXCRYPT_FIPS_APP_FILES_DIR;

// In the child: every CAVP vector and the X9.31 known answer and steps, on
// keys set up afresh, and a draw from the process source; the path each key
// took must be the cipher context's unless the low-level one was forced.
void expect_generators_work(bool evp_path) {
    for (const test::CtrDrbgVector &v : test::load_ctr_drbg_vectors()) {
        bool path = !evp_path;
        test::check_ctr_drbg_vector(v, 0, &path);
        EXPECT_EQ(path, evp_path) << v.label;
    }
    EXPECT_EQ(x931_kat(0), 0);
    for (int32_t bits : {128, 256}) {
        const unsigned char key[32] = {1, 2, 3};
        unsigned char block[16] = {};
        aes_ecb_key k;
        k.set(key, bits);
        k.encrypt(block, block, 1);
        EXPECT_EQ(k.on_evp_path(), evp_path) << bits << " bits";
    }
    unsigned char out[64];
    EXPECT_EQ(CypGetRandomBytes(out, sizeof out), 64);
    EXPECT_EQ(ERR_peek_error(), 0u) << "errors left in the queue";
}

void expect_in_child(const std::function<void()> &body) {
    test::ChildResult r = test::run_in_child([&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST(GeneratorCipher, BuiltInAesOfNoProvider) {
    CX_REQUIRE_VECTORS();
    for (int32_t bits : {128, 256}) {
        const EVP_CIPHER *cipher = aes_ecb_cipher_for_testing(bits);
        ASSERT_NE(cipher, nullptr);
        EXPECT_EQ(EVP_CIPHER_get0_provider(cipher), nullptr) << bits;
        EXPECT_EQ(EVP_CIPHER_get_key_length(cipher), bits / 8);
    }
    // The X9.31 states keep their key set up on it: the default one since
    // load, and a caller's.
    unsigned char out[64];
    ASSERT_EQ(CypDrbgGetRandBytes(nullptr, out, sizeof out), 64);
    EXPECT_TRUE(static_cast<x931_state *>(g_default_drbg.state)->cipher.on_evp_path());
    drbg_handle h{};
    ASSERT_EQ(CypDrbgInit(&h, nullptr, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(CypDrbgGetRandBytes(&h, out, sizeof out), 64);
    EXPECT_TRUE(static_cast<x931_state *>(h.state)->cipher.on_evp_path());
    CypDrbgCleanup(&h);
    expect_in_child([] { expect_generators_work(true); });
}

TEST(GeneratorCipher, KeptAcrossTheFipsModeBringUp) {
    CX_REQUIRE_VECTORS();
    if (kFipsAppFiles.empty()) GTEST_SKIP() << "no FIPS provider module configured";
    expect_in_child([] {
        CypFipsSetFipsModeEnabled(1);
        ASSERT_EQ(init_openssl_in_for_testing(kFipsAppFiles), 0);
        ASSERT_NE(ossl_state_for_testing().fips, nullptr);
        expect_generators_work(true);
    });
}

TEST(GeneratorCipher, SameWhenTheDefaultContextRunsOnTheFipsProviderAlone) {
    CX_REQUIRE_VECTORS();
    if (kFipsAppFiles.empty()) GTEST_SKIP() << "no FIPS provider module configured";
    expect_in_child([] {
        OSSL_PROVIDER_set_default_search_path(nullptr, kFipsAppFiles.c_str());
        ASSERT_EQ(OSSL_LIB_CTX_load_config(nullptr, (kFipsAppFiles + "/fipsmodule.cnf").c_str()), 1);
        ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1);
        expect_generators_work(true);
    });
}

TEST(GeneratorCipher, SameWhenNoProviderOffersAes) {
    CX_REQUIRE_VECTORS();
    expect_in_child([] {
        ASSERT_EQ(EVP_set_default_properties(nullptr, "provider=none-such"), 1);
        unsigned char block[16] = {};
        aes_ecb_key k;
        const unsigned char key[32] = {1, 2, 3};
        k.set(key, 256);
        k.encrypt(block, block, 1);
        EXPECT_TRUE(k.on_evp_path());
        // The process source's hashing needs a provider.
        ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
        expect_generators_work(true);
    });
}

TEST(GeneratorCipher, LowLevelFunctionsGiveTheSameBytes) {
    CX_REQUIRE_VECTORS();
    expect_in_child([] {
        aes_ecb_force_low_level_for_testing(true);
        expect_generators_work(false);
    });
}

}  // namespace
}  // namespace cx::rng
