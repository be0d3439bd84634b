// RSA key generation under the FIPS setting, through the exports in a test
// host, with a fake daemon that records the FIPS error reports. FIPS mode
// stays off here, so OpenSSL's own generator serves the keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cryptd/internal.h"
#include "ossl/app_dir.h"
#include "support/accounts.h"
#include "support/fake_daemon.h"

namespace cx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RsaKeygen, ShortKeyIsReportedWithTheSettingOnAndStillMade) {
    CX_REQUIRE_DAEMON();
    write_fips_setting(true);
    FakeDaemon daemon(kCryptdPipeName);
    const std::string dir = make_app_dir("app", {});
    HostRun run = run_host(dir, {"genrsa", "512", "sign-key", "free-key", "print-env", "OPENSSL_MODULES"});
    EXPECT_EQ(run.exit_code, 0);
    // No pairwise test and no bring-up for a short key.
    EXPECT_THAT(run.host,
                ElementsAre("genrsa bits=512", "sign-key ok", "free-key ok", "print-env OPENSSL_MODULES unset"));
    EXPECT_EQ(run.library, "");
    EXPECT_THAT(fips_reports(daemon), ElementsAre("FIPS Error: Trying to create RSA key < 1024 bits.\n"));
}

TEST(RsaKeygen, ShortKeyIsSilentWithTheSettingOff) {
    write_fips_setting(false);
    FakeDaemon daemon(kCryptdPipeName);
    const std::string dir = make_app_dir("app", {});
    HostRun run = run_host(dir, {"genrsa", "512"});
    EXPECT_THAT(run.host, ElementsAre("genrsa bits=512"));
    EXPECT_EQ(run.library, "");
    EXPECT_THAT(fips_reports(daemon), IsEmpty());
}

class RsaKeygenSizes : public ::testing::TestWithParam<int> {};

// Every sound key passes the pairwise test silently, the large ones too.
TEST_P(RsaKeygenSizes, SoundKeyPassesSilentlyAndStaysUsable) {
    write_fips_setting(true);
    FakeDaemon daemon(kCryptdPipeName);
    const std::string bits = std::to_string(GetParam());
    const std::string dir = make_app_dir("app", {});
    HostRun run = run_host(dir, {"fips-mode", "0", "genrsa", bits, "sign-key", "free-key"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.host, ElementsAre("fips-mode 0", "genrsa bits=" + bits, "sign-key ok", "free-key ok"));
    EXPECT_EQ(run.library, "");
    EXPECT_THAT(fips_reports(daemon), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Bits, RsaKeygenSizes, ::testing::Values(1024, 2048, 3072, 4096));

TEST(RsaKeygen, CallbackReturningZeroStopsTheGenerationUnreported) {
    write_fips_setting(true);
    FakeDaemon daemon(kCryptdPipeName);
    const std::string dir = make_app_dir("app", {});
    HostRun run = run_host(dir, {"genrsa-abort", "2048", "sign-key"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.host, ElementsAre("genrsa-abort null", "sign-key no-key"));
    EXPECT_EQ(run.library, "");
    EXPECT_THAT(fips_reports(daemon), IsEmpty());
}

}  // namespace
}  // namespace cx::test
