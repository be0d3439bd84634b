// Folders that stand in for a client's installation folder: the test host
// (or nothing) beside the OpenSSL files the bring-up looks for.
#pragma once

#include <string>
#include <vector>

namespace cx::test {

// OpenSSL's files in an installation folder, and the test host's.
#ifdef _WIN32
inline constexpr char kHostFile[] = "cx_test_host.exe";
inline constexpr char kFipsModuleFile[] = "fips.dll";
inline constexpr char kLegacyModuleFile[] = "legacy.dll";
inline constexpr char kCryptoLibraryFile[] = "libcrypto-3-x64.dll";
#else
inline constexpr char kHostFile[] = "cx_test_host";
inline constexpr char kFipsModuleFile[] = "fips.so";
inline constexpr char kLegacyModuleFile[] = "legacy.so";
inline constexpr char kCryptoLibraryFile[] = "libcrypto.so.3";
#endif

// dir joined with a file name, as the bring-up joins them.
std::string app_file(const std::string &dir, const char *name);

// The folder holding the real FIPS provider's fips.so and a whole
// fipsmodule.cnf for it, or empty when the build was given no module.
std::string fips_app_files_dir();

struct AppDirFiles {
    bool host = true;            // a copy of the test host
    bool fips_module = false;    // fips.so from the FIPS module folder
    bool fips_config = false;    // fipsmodule.cnf activating fips and base
    bool legacy_module = false;  // OpenSSL's legacy.so
    bool crypto_copy = false;    // a copy (another file) of the libcrypto in use
};

// Creates scratch_dir()/name with the files asked for; returns its path.
std::string make_app_dir(const std::string &name, const AppDirFiles &files);

// Writes the machine-wide FIPS setting into this test's settings store.
void write_fips_setting(bool enabled);

// Runs the host copied into dir with the given actions.
struct HostRun {
    int exit_code = -1;
    std::vector<std::string> host;  // the host's own lines, without "host: "
    std::string library;            // everything else on standard output
};
HostRun run_host(const std::string &dir, const std::vector<std::string> &actions);

class FakeDaemon;
// The FIPS error reports a fake daemon received, as UTF-8 without the
// terminating zero.
std::vector<std::string> fips_reports(const FakeDaemon &daemon);
// How many random-byte requests it received.
int random_requests(const FakeDaemon &daemon);
struct FakeAction;
struct FakeRequest;
// A fake daemon's script that answers random-byte requests with this
// process's own random bytes (OpenSSL's generator here, no engine in the test
// process).
FakeAction random_reply(const FakeRequest &request);

}  // namespace cx::test

// Skips the current test when no FIPS provider module was configured.
#define CX_REQUIRE_FIPS_MODULE()                                                         \
    do {                                                                                 \
        if (::cx::test::fips_app_files_dir().empty())                                    \
            GTEST_SKIP() << "CXCRYPT_FIPS_MODULE_DIR is not set (cmake "                 \
                            "-DCXCRYPT_FIPS_MODULE_DIR=$(scripts/build-fips-provider))"; \
    } while (0)
