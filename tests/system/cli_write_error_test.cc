// Every cxcrypt command whose standard output cannot be written exits 1 with
// "write error" and its reason, as the standard tools do (> /dev/full).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/test_main.h"

namespace {

// Runs a list of commands with standard output sent to /dev/full, where opening succeeds and
// writing fails, and expects exit code 1 and exactly one message on standard error. The input file
// and the settings store are prepared first, so that the commands have something to print.
TEST(CliWriteError, EveryCommandReportsAFullDevice) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full";
    std::string dir = cx::test::scratch_dir();
    // 16384 bytes are 1024 whole cipher blocks, so enc and dec do not stop on a partial block
    // before they write.
    std::ofstream(dir + "/sixteen", std::ios::binary) << std::string(16 * 1024, 'x');
    std::string key = "000102030405060708090a0b0c0d0e0f";
    cx::test::write_settings_store(
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
        "\"enabled\"=dword:00000000\r\n");
    // Output sizes differ on purpose: a digest line may fail only at the final flush, while 100000
    // bytes in hex need at least 200000 characters. Each entry needs two elements, because the
    // failure messages read args[1].
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"dgst", "sixteen"},
                                               {"dgst", "sixteen", "sixteen", "sixteen"},
                                               {"hmac", "--key", key, "sixteen"},
                                               {"enc", "-aes-128-ecb", "-K", key, "-in", "sixteen"},
                                               {"dec", "-aes-128-cbc", "-K", key, "-iv", key, "-in", "sixteen"},
                                               {"rand", "100"},
                                               {"rand", "100000", "--hex"},
                                               {"reg", "query", "HKLM\\software\\Brisane\\Calyxo", "/s"},
                                               {"reg", "/?"},
                                               {"trace", "status"},
                                               {"dgst", "--help"}}) {
        cx::test::CliRun r =
            cx::test::run_cli(CXCRYPT_CLI_FILE, args, cx::test::in_dir(dir).append_to("/dev/full"));
        EXPECT_EQ(r.exit_code, 1) << args[0] << " " << args[1];
        EXPECT_EQ(r.err, "cxcrypt: write error: No space left on device\n") << args[0] << " " << args[1];
    }
}

}  // namespace
