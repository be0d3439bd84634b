// CXCryptDLL.dll loads in a folder without libssl: libssl is bound at the
// first TLS call, from the folder once it is there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child.h"
#include "support/test_main.h"

namespace {

namespace fs = std::filesystem;

TEST(SslLateBinding, LibraryLoadsWithoutLibsslAndBindsItAtTheFirstTlsCall) {
    const fs::path bin = fs::path(CXCRYPT_LIBRARY_FILE).parent_path();
    const fs::path dir = fs::path(cx::test::scratch_dir()) / "host";
    fs::create_directories(dir);
    for (const fs::path &from : {fs::path(SSL_LATE_HOST), fs::path(CXCRYPT_LIBRARY_FILE), bin / "libcrypto-3-x64.dll"})
        fs::copy_file(from, dir / from.filename(), fs::copy_options::overwrite_existing);
    const std::string host = (dir / fs::path(SSL_LATE_HOST).filename()).string();
    // Only the host's own folder and the system's: not the build folder that
    // the test's own search path names.
    const std::vector<std::string> env{"PATH=C:\\windows\\system32;C:\\windows", "WINEPATH="};

    cx::test::ChildResult without = cx::test::run_program(host, {"without"}, env);
    EXPECT_EQ(without.exit_code, 0) << without.out;

    fs::copy_file(bin / "libssl-3-x64.dll", dir / "libssl-3-x64.dll", fs::copy_options::overwrite_existing);
    cx::test::ChildResult with = cx::test::run_program(host, {"with"}, env);
    EXPECT_EQ(with.exit_code, 0) << with.out;
}

}  // namespace
