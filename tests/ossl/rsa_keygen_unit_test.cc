// The pairwise test on keys that are not what they claim to be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "cryptd/internal.h"
#include "cxcrypt.h"
#include "ossl/app_dir.h"
#include "pk/internal.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/fake_daemon.h"

namespace cx {
namespace {

using test::run_in_child;

// Changes the private exponent and the CRT exponents, so that neither path
// of the private operation matches the public key any more.
void break_private_key(RSA *key) {
    // These pointers are borrowed from the key, which is why the exponents are duplicated before
    // being changed.
    const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    const BIGNUM *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
    RSA_get0_key(key, &n, &e, &d);
    RSA_get0_crt_params(key, &dmp1, &dmq1, &iqmp);
    BIGNUM *d2 = BN_dup(d), *dmp1_2 = BN_dup(dmp1), *dmq1_2 = BN_dup(dmq1);
    BN_add_word(d2, 2);
    BN_add_word(dmp1_2, 2);
    BN_add_word(dmq1_2, 2);
    // The key takes ownership of the new numbers and releases the old ones, so nothing is freed
    // here. A null argument keeps the part already present: the modulus, public exponent and CRT
    // coefficient stay as they were.
    RSA_set0_key(key, nullptr, nullptr, d2);
    RSA_set0_crt_params(key, dmp1_2, dmq1_2, nullptr);
}

TEST(RsaPairwise, InconsistentKeyFailsIsReportedAndStillReturned) {
    CX_REQUIRE_DAEMON();
    test::write_fips_setting(true);
    test::FakeDaemon daemon(kCryptdPipeName);
    test::ChildResult child = run_in_child([] {
        CypFipsSetFipsModeEnabled(0);
        // The hook damages the fresh key before the pairwise test sees it. The generator must
        // still return it, so the child checks for a 1024-bit key, while the failure shows up in
        // the child's output and in the report to the daemon.
        set_rsa_keygen_hook_for_testing(break_private_key);
        RSA *key = CypRsaGenerateKey(1024, RSA_F4, nullptr);
        int bits = key != nullptr ? RSA_bits(key) : 0;
        CypRsaFree(key);
        return bits == 1024 ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.out, "RSA sign-verify failed\n");
    EXPECT_THAT(test::fips_reports(daemon), ::testing::ElementsAre("FIPS Error: RSA self-test failed.\n"));
}

int g_bringup_runs = 0;
int32_t failing_bringup() {
    ++g_bringup_runs;
    return -1;
}

// A failed bring-up is reported once and never retried; generation goes on.
TEST(RsaKeygen, FailedBringUpIsReportedAndNotRetried) {
    CX_REQUIRE_DAEMON();
    test::write_fips_setting(true);
    test::FakeDaemon daemon(kCryptdPipeName);
    test::ChildResult child = run_in_child([] {
        set_openssl_bringup_for_testing(failing_bringup);
        RSA *small = CypRsaGenerateKey(512, RSA_F4, nullptr);  // below 1024: no bring-up
        // Taken before the larger keys are made, because the final count of 1 alone could not tell
        // which key caused the run.
        int runs_after_small = g_bringup_runs;
        RSA *first = CypRsaGenerateKey(1024, RSA_F4, nullptr);
        RSA *second = CypRsaGenerateKey(1024, RSA_F4, nullptr);
        bool ok = small != nullptr && first != nullptr && second != nullptr && runs_after_small == 0 &&
                  g_bringup_runs == 1;
        CypRsaFree(small);
        CypRsaFree(first);
        CypRsaFree(second);
        return ok ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.out, "");
    // The order follows the calls: the 512-bit key gives the first report and the first 1024-bit
    // key the second. The other 1024-bit key adds none.
    EXPECT_THAT(test::fips_reports(daemon),
                ::testing::ElementsAre("FIPS Error: Trying to create RSA key < 1024 bits.\n",
                                       "FIPS Error: failed to initialize RNG engine.\n"));
}

TEST(RsaPairwise, DirectVerdicts) {
    test::ChildResult child = run_in_child([] {
        RSA *sound = RSA_new();
        BIGNUM *e = BN_new();
        BN_set_word(e, RSA_F4);
        if (RSA_generate_key_ex(sound, 2048, e, nullptr) != 1) return 1;
        if (RsaPairwiseTest(sound) != 1) return 2;
        // The caller's key is untouched and still the caller's.
        if (RSA_check_key(sound) != 1) return 3;
        // The separators tie each message to its call: the sound key prints nothing before the
        // first one, then the null, public-only and broken keys print one line each.
        std::printf("--\n");
        if (RsaPairwiseTest(nullptr) != 0) return 4;
        std::printf("--\n");
        // Public part only: nothing to sign with.
        RSA *pub = RSAPublicKey_dup(sound);
        if (RsaPairwiseTest(pub) != 0) return 5;
        std::printf("--\n");
        // Comes last because it ruins the key in place; the public copy above was made from the
        // intact one.
        break_private_key(sound);
        if (RsaPairwiseTest(sound) != 0) return 6;
        RSA_free(pub);
        RSA_free(sound);
        BN_free(e);
        return 0;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.out, "--\nRSA sign-verify failed\n--\nRSA sign-verify failed\n--\nRSA sign-verify failed\n");
}

}  // namespace
}  // namespace cx
