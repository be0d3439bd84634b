// cxcrypt genrsa and the key-generation line of cxcrypt selftest.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>

#include "support/child.h"
#include "support/test_main.h"

namespace {

using cx::test::run_program;

TEST(CliGenrsa, WritesAPrivateKeyOnlyItsOwnerCanRead) {
    const std::string path = cx::test::scratch_dir() + "/key.pem";
    cx::test::ChildResult run = run_program(CXCRYPT_CLI_FILE, {"genrsa", "1024", "-e", "3", "-out", path});
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
#ifndef _WIN32
    // Windows keeps no such mode: the folder's access list governs the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

    // Reads the file back through OpenSSL's own PEM reader, so the test judges the key itself and
    // not just the exit code. No passphrase callback is given, as an unencrypted key needs none.
    std::FILE *f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 1024);
    // Starts null so that OpenSSL allocates the number, which the test then owns and must release.
    BIGNUM *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 3u);
    BN_free(e);
    EVP_PKEY_free(key);
}

TEST(CliGenrsa, RefusesBadNumbersAndReportsFailedGenerations) {
    // Exit code 2 means an argument was refused as a number, here a word and a negative exponent;
    // 1 means the numbers were accepted but no key came of them.
    EXPECT_EQ(run_program(CXCRYPT_CLI_FILE, {"genrsa", "two-thousand"}).exit_code, 2);
    EXPECT_EQ(run_program(CXCRYPT_CLI_FILE, {"genrsa", "2048", "-e", "-1"}).exit_code, 2);
    // An even exponent makes no key.
    EXPECT_EQ(run_program(CXCRYPT_CLI_FILE, {"genrsa", "1024", "-e", "4"}).exit_code, 1);
}

TEST(CliSelftest, RunsTheRsaPairwiseTest) {
    cx::test::ChildResult run = run_program(CXCRYPT_CLI_FILE, {"selftest"});
    EXPECT_EQ(run.exit_code, 0);
    // Matching the line end too rules out extra text after the message.
    EXPECT_NE(run.out.find(std::string("PASS  RSA-2048 key generation and pairwise test") +
                           cx::test::kTextLineEnd),
              std::string::npos)
        << run.out;
}

}  // namespace
