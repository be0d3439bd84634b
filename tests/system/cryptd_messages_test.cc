// What cxcryptd says when it cannot start or is called wrongly: every line
// starts with "cxcryptd: " and names the fault in plain words.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/daemon_process.h"
#include "support/test_main.h"

namespace cx {
namespace {

namespace fs = std::filesystem;

// Each test runs the real daemon through a shell, which lets a case redirect its streams, and then
// checks the exit code and the captured text. Usage errors must exit 2, while failures to write,
// to accept the runtime folder or to run under the calling account must exit 1. Cases that know
// the whole message compare it exactly; the others search for a part and check the prefix of each
// line.
bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// Wraps a word in single quotes so that the shell takes it literally. An inner quote closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string &word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The daemon's run with its standard error folded into the output; prefix
// runs before it (setpriv, env) and redirect after the fold.
test::ChildResult run_daemon(const std::vector<std::string> &args, const std::string &prefix = "",
                             const std::string &redirect = "") {
    // The prefix goes in unquoted, so it may hold several words, and it must end with a space.
    std::string line = "exec " + prefix + quoted(test::daemon_path());
    for (const std::string &a : args) line += " " + quoted(a);
    // The shell applies redirections from left to right: standard error is joined to the captured
    // output first, so a later ">/dev/full" moves standard output alone and the error text is
    // still captured.
    return test::run_program("/bin/sh", {"-c", line + " 2>&1 " + redirect});
}

// Every line of the output carries the daemon's name.
void expect_prefixed(const std::string &out) {
    std::istringstream lines(out);
    // Searching backwards from position 0 can match only at the start of the line. Empty output
    // passes.
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("cxcryptd: ", 0), 0u) << out;
}

TEST(CryptdMessages, UsageErrorsArePrefixedAndExitTwo) {
    struct Case {
        std::vector<std::string> args;
        const char *told;
    };
    const Case cases[] = {
        {{"--bogus"}, "cxcryptd: unknown option '--bogus'\n"},
        {{"--workers", "0"}, "cxcryptd: --workers: "},
        {{"--workers"}, "cxcryptd: --workers: "},
        {{"stray"}, "cxcryptd: unexpected argument 'stray'\n"},
    };
    for (const Case &c : cases) {
        test::ChildResult r = run_daemon(c.args);
        EXPECT_EQ(r.exit_code, 2) << r.out;
        // A search, because the --workers cases give only the start of their message.
        EXPECT_TRUE(contains(r.out, c.told)) << r.out;
        expect_prefixed(r.out);
    }
}

TEST(CryptdMessages, VersionThatCannotBeWrittenIsAFailureWithItsReason) {
    test::ChildResult r = run_daemon({"--version"}, "", ">/dev/full");
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out, "cxcryptd: write error: No space left on device\n");
}

TEST(CryptdMessages, ALinkedRuntimeFolderIsRefusedAsALink) {
    CX_REQUIRE_DAEMON();
    const std::string target = test::scratch_dir() + "/runtime-target";
    const std::string link = test::scratch_dir() + "/runtime-link";
    fs::create_directories(target);
    // Removes the link itself, not its target; creating the link would throw if one were still
    // there.
    fs::remove(link);
    fs::create_directory_symlink(target, link);
    test::ChildResult r = run_daemon({"--foreground", "--runtime-dir", link});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "cxcryptd: refusing " + link + ": it is a symbolic link, and links are refused\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Not a directory")) << r.out;
    expect_prefixed(r.out);
}

TEST(CryptdMessages, AnotherAccountIsToldWhoMayRunIt) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    // A copy the other account can reach: the build folder may be closed to it.
    const std::string dir = test::scratch_dir() + "/other-account-daemon";
    fs::create_directories(dir);
    // The other account needs search permission on both folders to reach the copy.
    for (const std::string &d : {test::scratch_dir(), dir}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    const std::string copy = dir + "/cxcryptd";
    fs::copy_file(test::daemon_path(), copy, fs::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    test::ChildResult r =
        test::run_program("/bin/sh",
                          {"-c", "exec /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                                     quoted(copy) + " --foreground 2>&1"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const std::string account = build::kDaemonAccount;
    EXPECT_EQ(r.out, account == "root" ? std::string("cxcryptd: must run as root\n")
                                       : "cxcryptd: must run as " + account + " or root\n");
}

}  // namespace
}  // namespace cx
