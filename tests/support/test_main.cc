// Test entry point: every test process gets a private settings store and
// runtime folder, so tests never touch the machine's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_main.h"

namespace cx::test {
namespace {
std::string g_scratch;
}

const std::string &scratch_dir() { return g_scratch; }

std::string vectors_dir() {
    const char *dir = CXCRYPT_VECTORS_DIR;
    return std::filesystem::is_directory(dir) ? std::string(dir) : std::string();
}

}  // namespace cx::test

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char tmpl[] = "/tmp/cxcrypt-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 2;
    cx::test::g_scratch = tmpl;
    std::filesystem::create_directories(cx::test::g_scratch + "/run");
    setenv("CXCRYPT_REGISTRY", (cx::test::g_scratch + "/hklm.reg").c_str(), 1);
    setenv("CXCRYPT_RUNTIME_DIR", (cx::test::g_scratch + "/run").c_str(), 1);
    pid_t self = getpid();
    int rc = RUN_ALL_TESTS();
    // Children forked by tests return through their own _exit, never here.
    if (getpid() == self) {
        std::error_code ec;
        std::filesystem::remove_all(cx::test::g_scratch, ec);
    }
    return rc;
}
