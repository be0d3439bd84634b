// Unloading the library after it became OpenSSL's random method: OpenSSL
// keeps calling that method, so the library must stay mapped for the life of
// the process. The host loads and unloads it at run time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cryptd/internal.h"
#include "ossl/app_dir.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/fake_daemon.h"

namespace cx::test {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kUnloadHostFile[] = "cx_unload_host.exe";
#else
constexpr char kUnloadHostFile[] = "cx_unload_host";
#endif

TEST(Unload, RandomBytesAndExitAfterUnloadingTheInstalledLibrary) {
    CX_REQUIRE_DAEMON();
    CX_REQUIRE_FIPS_MODULE();
    write_fips_setting(false);
    FakeDaemon daemon(kCryptdPipeName, random_reply);
    const std::string dir = make_app_dir("app", {.host = false, .fips_module = true, .fips_config = true});
    const fs::path host = fs::path(dir) / kUnloadHostFile;
    fs::copy_file(CX_UNLOAD_HOST_PATH, host, fs::copy_options::overwrite_existing);
    ChildResult run = run_program(host.string(), {CXCRYPT_LIBRARY_PATH});
    EXPECT_EQ(run.out, "generated 1\nunloaded 1\nrand-bytes 1\n");
    EXPECT_EQ(run.exit_code, 0);
    // The key's random numbers came through the installed method.
    EXPECT_GT(random_requests(daemon), 0);
}

}  // namespace
}  // namespace cx::test
