// What cxcrypt.exe does as a Windows program: wildcards in its arguments
// expanded (cmd.exe leaves that to programs), text lines ended with CR LF
// and data untouched, and a trace switch that cannot outlive the command
// refused plainly rather than reported as on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/child.h"
#include "support/test_main.h"

namespace {

namespace fs = std::filesystem;
using cx::test::run_program;

bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

TEST(CliOnWindows, WildcardsInFileArgumentsAreExpanded) {
    const fs::path dir = fs::path(cx::test::scratch_dir()) / "wildcards";
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "a.txt", std::ios::binary) << "abc";
    std::ofstream(dir / "sub" / "b.txt", std::ios::binary) << "abc";
    std::ofstream(dir / "sub" / "c.dat", std::ios::binary) << "abc";
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    cx::test::ChildResult r = run_program(CXCRYPT_CLI_FILE, {"dgst", "-sha256", "sub\\*.txt"});
    fs::current_path(before);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // SHA-256 of "abc", once for each file the pattern names, none for c.dat.
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_TRUE(contains(r.out, "a.txt")) << r.out;
    EXPECT_TRUE(contains(r.out, "b.txt")) << r.out;
    EXPECT_FALSE(contains(r.out, "c.dat")) << r.out;
    ASSERT_NE(r.out.find(digest), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(digest), r.out.rfind(digest)) << r.out;
}

TEST(CliOnWindows, TraceOnSaysThatTheSwitchCannotStayOn) {
    cx::test::ChildResult on = run_program(CXCRYPT_CLI_FILE, {"trace", "on"});
    EXPECT_EQ(on.exit_code, 1) << on.out;
    EXPECT_FALSE(contains(on.out, "request tracing: on")) << on.out;
    EXPECT_EQ(run_program(CXCRYPT_CLI_FILE, {"trace", "status"}).out, "request tracing: off\r\n");
    cx::test::ChildResult off = run_program(CXCRYPT_CLI_FILE, {"trace", "off"});
    EXPECT_EQ(off.exit_code, 0);
    EXPECT_EQ(off.out, "request tracing: off\r\n");
}

// Reports and digests are text, ended as Windows tools end their lines;
// random bytes are data, passed as they are.
TEST(CliOnWindows, TextOutputEndsLinesWithCrLfAndDataPassesUntouched) {
    cx::test::ChildResult status = run_program(CXCRYPT_CLI_FILE, {"status"});
    ASSERT_FALSE(status.out.empty());
    size_t lf = 0, crlf = 0;
    for (size_t i = 0; i < status.out.size(); ++i)
        if (status.out[i] == '\n') {
            ++lf;
            if (i > 0 && status.out[i - 1] == '\r') ++crlf;
        }
    EXPECT_GT(lf, 3u);
    EXPECT_EQ(crlf, lf) << status.out;
    // Enough bytes that LF (0x0A) is all but certain among them.
    cx::test::ChildResult data = run_program(CXCRYPT_CLI_FILE, {"rand", "4096"});
    EXPECT_EQ(data.exit_code, 0);
    EXPECT_EQ(data.out.size(), 4096u);
}

}  // namespace
