// The OpenSSL bring-up as a client process sees it: a test host copied into
// a folder of the test's own, which is then the executable's folder. A
// generation stopped by its callback starts the bring-up at little cost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "cryptd/internal.h"
#include "ossl/app_dir.h"
#include "support/accounts.h"
#include "support/daemon_process.h"
#include "support/fake_daemon.h"
#include "support/test_main.h"

namespace cx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class BringUp : public ::testing::Test {
protected:
    // The bring-up alone decides what these hold in the host.
    void SetUp() override {
        unset_env("OPENSSL_CONF");
        unset_env("OPENSSL_MODULES");
    }
};

TEST_F(BringUp, FipsModeWithModulesInstallsTheLibrarysGenerator) {
    CX_REQUIRE_FIPS_MODULE();
    const std::string dir = make_app_dir("app", {.fips_module = true, .fips_config = true});
    HostRun run = run_host(dir, {"fips-mode", "1", "genrsa-abort", "2048", "print-env", "OPENSSL_MODULES",
                                 "print-env", "OPENSSL_CONF", "rand-method", "rand-bytes", "32"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.host, ElementsAre("fips-mode 1", "genrsa-abort null", "print-env OPENSSL_MODULES=" + dir,
                                      "print-env OPENSSL_CONF=" + app_file(dir, "fipsmodule.cnf"),
                                      "rand-method library", "rand-bytes 1"));
    EXPECT_EQ(run.library, "");
}

// The typical road: FIPS mode and setting on, a whole key drawn from the
// daemon through the engine, its pairwise test passed in silence.
TEST_F(BringUp, FipsModeKeyIsDrawnFromTheDaemon) {
    CX_REQUIRE_DAEMON();
    CX_REQUIRE_FIPS_MODULE();
    write_fips_setting(true);
    FakeDaemon daemon(kCryptdPipeName, random_reply);
    const std::string dir = make_app_dir("app", {.fips_module = true, .fips_config = true});
    HostRun run = run_host(dir, {"fips-mode", "1", "genrsa", "2048", "sign-key", "free-key"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.host, ElementsAre("fips-mode 1", "genrsa bits=2048", "sign-key ok", "free-key ok"));
    EXPECT_EQ(run.library, "");
    EXPECT_THAT(fips_reports(daemon), ::testing::IsEmpty());
    // Prime candidates, primality rounds, blinding and padding all draw.
    EXPECT_GT(random_requests(daemon), 50);
    std::printf("random requests of one RSA-2048 generation: %d\n", random_requests(daemon));
}

TEST_F(BringUp, FipsModeKeyWithTheRealDaemon) {
    CX_REQUIRE_DAEMON();
    CX_REQUIRE_FIPS_MODULE();
    write_fips_setting(true);
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start());
    const std::string dir = make_app_dir("app", {.fips_module = true, .fips_config = true});
    HostRun run = run_host(dir, {"fips-mode", "1", "genrsa", "2048", "rand-method", "sign-key", "free-key"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.host, ElementsAre("fips-mode 1", "genrsa bits=2048", "rand-method library", "sign-key ok",
                                      "free-key ok"));
    EXPECT_EQ(run.library, "");
    EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(BringUp, FipsModeWithModulesLoadsBaseIntoTheDefaultContext) {
    CX_REQUIRE_FIPS_MODULE();
    const std::string dir = make_app_dir("app", {.fips_module = true, .fips_config = true});
    HostRun run = run_host(dir, {"fips-mode", "1", "genrsa-abort", "2048", "providers"});
    ASSERT_EQ(run.host.size(), 3u);
    // Beside the default provider the default context already had: the
    // FIPS configuration is the FIPS context's alone.
    EXPECT_EQ(run.host[2], "providers default base");
    // The module loaded by path lives in the FIPS context only.
    EXPECT_THAT(run.host[2], ::testing::Not(HasSubstr(app_file(dir, kFipsModuleFile))));
}

TEST_F(BringUp, FipsModeWithoutModuleLeavesOpenSslsGenerator) {
    CX_REQUIRE_FIPS_MODULE();  // for the configuration that names the missing module
    const std::string dir = make_app_dir("app", {.fips_config = true});
    HostRun run = run_host(dir, {"fips-mode", "1", "genrsa-abort", "2048", "rand-method", "rand-bytes", "16"});
    EXPECT_EQ(run.exit_code, 0);
    // OpenSSL's own generator still serves: the default context kept the
    // configuration it had before the bring-up.
    EXPECT_THAT(run.host, ElementsAre("fips-mode 1", "genrsa-abort null", "rand-method openssl", "rand-bytes 1"));
    // OpenSSL's account of the failed load, then the library's line.
#ifdef _WIN32
    // OpenSSL's Windows loader merges the module's full path with the search
    // folder and writes the separator before the file name twice.
    const std::string reported = dir + "\\\\" + kFipsModuleFile;
#else
    const std::string reported = app_file(dir, kFipsModuleFile);
#endif
    EXPECT_THAT(run.library, HasSubstr("filename(" + reported + ")"));
    EXPECT_TRUE(run.library.ends_with("\n\nFailed to load FIPS provider\n")) << run.library;
}

TEST_F(BringUp, FipsModeOffLoadsLegacyFromTheFolder) {
    const std::string dir = make_app_dir("app", {.legacy_module = true});
    HostRun run = run_host(dir, {"fips-mode", "0", "genrsa-abort", "1024", "print-env", "OPENSSL_MODULES",
                                 "print-env", "OPENSSL_CONF", "rand-method", "providers"});
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.host.size(), 6u);
    EXPECT_EQ(run.host[2], "print-env OPENSSL_MODULES=" + dir);
    EXPECT_EQ(run.host[3], "print-env OPENSSL_CONF unset");
    EXPECT_EQ(run.host[4], "rand-method openssl");
    EXPECT_THAT(run.host[5], HasSubstr(app_file(dir, kLegacyModuleFile)));
    EXPECT_EQ(run.library, "");
}

TEST_F(BringUp, RunsOnceAtTheFirstLargeKey) {
    const std::string dir = make_app_dir("app", {});
    HostRun run = run_host(dir, {"genrsa", "512", "print-env", "OPENSSL_MODULES",         //
                                 "genrsa-abort", "1024", "print-env", "OPENSSL_MODULES",  //
                                 "unset-env", "OPENSSL_MODULES",                          //
                                 "genrsa-abort", "2048", "print-env", "OPENSSL_MODULES"});
    EXPECT_THAT(run.host, ElementsAre("genrsa bits=512", "print-env OPENSSL_MODULES unset", "genrsa-abort null",
                                      "print-env OPENSSL_MODULES=" + dir, "unset-env OPENSSL_MODULES",
                                      "genrsa-abort null", "print-env OPENSSL_MODULES unset"));
}

TEST_F(BringUp, NeverMapsASecondLibcrypto) {
    const std::string dir = make_app_dir("app", {.crypto_copy = true});
    HostRun run = run_host(dir, {"genrsa-abort", "1024", "print-env", "OPENSSL_MODULES", "count-mapped",
                                 kCryptoLibraryFile});
    EXPECT_THAT(run.host, ElementsAre("genrsa-abort null", "print-env OPENSSL_MODULES=" + dir,
                                      "count-mapped " + std::string(kCryptoLibraryFile) + "=1"));
}

}  // namespace
}  // namespace cx::test
