// cxcrypt rand and the random-number lines of cxcrypt selftest.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/child.h"
#include "support/test_main.h"

namespace {

using cx::test::run_program;

TEST(CliRand, WritesTheAskedNumberOfBytesInEachForm) {
    cx::test::ChildResult raw = run_program(CXCRYPT_CLI_FILE, {"rand", "45"});
    EXPECT_EQ(raw.exit_code, 0);
    EXPECT_EQ(raw.out.size(), 45u);

    cx::test::ChildResult hex = run_program(CXCRYPT_CLI_FILE, {"rand", "33", "-hex"});
    EXPECT_EQ(hex.exit_code, 0);
    // 33 bytes make 66 hex digits, and the closing newline brings the output to 67 characters.
    ASSERT_EQ(hex.out.size(), 67u);
    // The first character outside the lowercase digits must be that newline at index 66, which
    // also rules out uppercase digits and separators.
    EXPECT_EQ(hex.out.find_first_not_of("0123456789abcdef"), 66u);
    EXPECT_EQ(hex.out.back(), '\n');

    cx::test::ChildResult b64 = run_program(CXCRYPT_CLI_FILE, {"rand", "100", "-base64"});
    EXPECT_EQ(b64.exit_code, 0);
    std::string joined;
    // EVP_DecodeBlock wants whole groups of four characters, so the line breaks have to go before
    // decoding.
    for (char c : b64.out)
        if (c != '\n') joined.push_back(c);
    // 100 bytes encode to 34 groups, or 136 characters, so the text is long enough to wrap and its
    // first line must hold exactly 64.
    EXPECT_EQ(b64.out.find('\n'), 64u);
    unsigned char decoded[200];
    int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char *>(joined.data()),
                            static_cast<int>(joined.size()));
    // The 34 groups decode to 102 bytes, of which the last two are padding.
    EXPECT_EQ(n - 2, 100);  // two '=' of padding count as zero bytes

    const std::string path = cx::test::scratch_dir() + "/rand.bin";
    cx::test::ChildResult file = run_program(CXCRYPT_CLI_FILE, {"rand", "100000", "-out", path});
    EXPECT_EQ(file.exit_code, 0);
    // With -out the data goes to the file alone, so nothing may appear in the captured output.
    EXPECT_TRUE(file.out.empty());
    EXPECT_EQ(std::filesystem::file_size(path), 100000u);
}

TEST(CliRand, RefusesBadCountsAndFormsWithUsageStatus) {
    // The cases are a non-number, a negative count, trailing junk after digits, a missing count
    // and two output forms at once.
    for (std::vector<std::string> args : {std::vector<std::string>{"rand", "abc"},
                                          {"rand", "-5"},
                                          {"rand", "12x"},
                                          {"rand"},
                                          {"rand", "8", "-hex", "-base64"}}) {
        cx::test::ChildResult r = run_program(CXCRYPT_CLI_FILE, args);
        EXPECT_EQ(r.exit_code, 2) << args.size();
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // A well-formed command that can't write its file ends with 1, which keeps run-time failures
    // apart from the usage status 2.
    cx::test::ChildResult r = run_program(CXCRYPT_CLI_FILE, {"rand", "8", "-out", "/nonexistent/dir/x"});
    EXPECT_EQ(r.exit_code, 1);
}

TEST(CliSelftest, RunsTheDrbgTests) {
    cx::test::ChildResult r = run_program(CXCRYPT_CLI_FILE, {"selftest"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The line end is part of the searched text, so a line that goes on after the test's name does
    // not match.
    EXPECT_NE(r.out.find(std::string("PASS  CTR_DRBG AES-256 test vector") + cx::test::kTextLineEnd),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::string("PASS  CTR_DRBG AES-256 self-test") + cx::test::kTextLineEnd),
              std::string::npos)
        << r.out;
}

}  // namespace
