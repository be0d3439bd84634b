// What an operator meets in cxcrypt and cxcryptd: the request-tracing switch,
// the version and the exit code of a usage error.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "build_settings.h"
#include "cxcrypt.h"
#include "support/child.h"
#include "support/daemon_process.h"
#include "support/test_main.h"

namespace cx {
namespace {

using test::run_program;

bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

#ifndef _WIN32
// On Windows the switch lives only while a process holds it.
std::string trace_state() { return run_program(CXCRYPT_CLI_FILE, {"trace", "status"}).out; }

TEST(CliTrace, OnOffAndStatusShowTheSwitch) {
    EXPECT_EQ(trace_state(), "request tracing: off\n");
    test::ChildResult on = run_program(CXCRYPT_CLI_FILE, {"trace", "on"});
    EXPECT_EQ(on.exit_code, 0);
    EXPECT_EQ(trace_state(), "request tracing: on\n");
    EXPECT_TRUE(contains(run_program(CXCRYPT_CLI_FILE, {"status"}).out, "request tracing: on\n"));
    // Turning on or off what already is so is no failure.
    EXPECT_EQ(run_program(CXCRYPT_CLI_FILE, {"trace", "on"}).exit_code, 0);
    EXPECT_EQ(run_program(CXCRYPT_CLI_FILE, {"trace", "off"}).exit_code, 0);
    EXPECT_EQ(trace_state(), "request tracing: off\n");
    EXPECT_TRUE(contains(run_program(CXCRYPT_CLI_FILE, {"status"}).out, "request tracing: off\n"));
    EXPECT_EQ(run_program(CXCRYPT_CLI_FILE, {"trace", "off"}).exit_code, 0);
}

TEST(CliTrace, AnotherAccountCannotTurnItOff) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    // The other account runs a copy beside its library in the scratch
    // folder: the build folder may be one it cannot enter.
    namespace fs = std::filesystem;
    const std::string dir = test::scratch_dir() + "/other-account-cli";
    fs::create_directories(dir);
    ASSERT_TRUE(test::open_scratch_to_others());
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    fs::copy_file(CXCRYPT_CLI_FILE, dir + "/cxcrypt", fs::copy_options::overwrite_existing);
    fs::copy_file(CXCRYPT_LIB_FILE, dir + "/libcxcrypt.so.1", fs::copy_options::overwrite_existing);
    ASSERT_EQ(run_program(CXCRYPT_CLI_FILE, {"trace", "on"}).exit_code, 0);
    test::ChildResult r =
        run_program("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/env",
                                         "LD_LIBRARY_PATH=" + dir, dir + "/cxcrypt", "trace", "off"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(trace_state(), "request tracing: on\n");
    ASSERT_EQ(run_program(CXCRYPT_CLI_FILE, {"trace", "off"}).exit_code, 0);
}

// A switch that could not be made is no "on": where global/ was never made,
// another account's create binds to nothing yet, and trace must say so.
TEST(CliTrace, OnFailsWhenTheSwitchCouldNotBeMade) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    namespace fs = std::filesystem;
    const std::string dir = test::scratch_dir() + "/fresh-runtime-cli";
    const std::string runtime = test::scratch_dir() + "/fresh-runtime";
    fs::create_directories(dir);
    fs::remove_all(runtime);
    fs::create_directories(runtime);
    for (const std::string &d : {test::scratch_dir(), dir, runtime}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    fs::copy_file(CXCRYPT_CLI_FILE, dir + "/cxcrypt", fs::copy_options::overwrite_existing);
    fs::copy_file(CXCRYPT_LIB_FILE, dir + "/libcxcrypt.so.1", fs::copy_options::overwrite_existing);
    test::ChildResult r =
        run_program("/bin/sh",
                    {"-c",
                     "exec /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/env "
                     "LD_LIBRARY_PATH=" +
                         dir + " CXCRYPT_RUNTIME_DIR=" + runtime + " " + dir + "/cxcrypt trace on 2>&1"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_FALSE(contains(r.out, "request tracing: on")) << r.out;
    EXPECT_TRUE(contains(r.out, "cxcrypt trace: cannot turn request tracing on: ")) << r.out;
    EXPECT_FALSE(fs::exists(runtime + "/global"));
}

TEST(CliTrace, SelftestLeavesTheSwitchAsItFoundIt) {
    for (bool before : {false, true}) {
        ASSERT_EQ(run_program(CXCRYPT_CLI_FILE, {"trace", before ? "on" : "off"}).exit_code, 0);
        test::ChildResult r = run_program(CXCRYPT_CLI_FILE, {"selftest", "--trace-requests"});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(trace_state(), before ? "request tracing: on\n" : "request tracing: off\n");
    }
    ASSERT_EQ(run_program(CXCRYPT_CLI_FILE, {"trace", "off"}).exit_code, 0);
}
#endif

std::set<std::string> tls12_suites(const SSL_CTX *ctx) {
    std::set<std::string> names;
    STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        std::string name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
        if (name.rfind("TLS_", 0) != 0) names.insert(name);
    }
    return names;
}

std::set<std::string> words_after(const std::string &text, const std::string &label) {
    size_t at = text.find(label);
    if (at == std::string::npos) return {};
    std::istringstream line(text.substr(at + label.size(), text.find('\n', at) - at - label.size()));
    std::set<std::string> words;
    for (std::string w; line >> w;) words.insert(w);
    return words;
}

// What the library's TLS contexts offer on this OpenSSL, and the suites of
// its list that this OpenSSL or its policy leaves out, taken from the
// OpenSSL in use (this machine's lacks DHE).
TEST(CliStatus, ListsTheFipsTlsSuitesAndWarnsOfMissingOnes) {
    CypFipsSetFipsModeEnabled(1);
    SSL_CTX *ctx = CypTlsCtxNew(TLS_method());
    CypFipsSetFipsModeEnabled(0);
    ASSERT_NE(ctx, nullptr);
    std::set<std::string> offered = tls12_suites(ctx);
    CypTlsCtxFree(ctx);
    std::set<std::string> missing;
    std::string list = CypGetCipherList();
    list = list.substr(0, list.find('@'));
    OSSL_LIB_CTX *bare = OSSL_LIB_CTX_new();
    for (std::istringstream names(list); std::getline(names, list, ':');) {
        SSL_CTX *probe = SSL_CTX_new_ex(bare, nullptr, TLS_method());
        std::set<std::string> yields;
        if (SSL_CTX_set_cipher_list(probe, list.c_str()) == 1) yields = tls12_suites(probe);
        ERR_clear_error();
        SSL_CTX_free(probe);
        if (yields.empty()) yields.insert(list);
        for (const std::string &s : yields)
            if (offered.count(s) == 0) missing.insert(s);
    }
    OSSL_LIB_CTX_free(bare);

    test::ChildResult status = run_program(CXCRYPT_CLI_FILE, {"status"});
    EXPECT_EQ(words_after(status.out, "FIPS TLS suites: "), offered) << status.out;
    EXPECT_EQ(contains(status.out, "TLS warning:"), !missing.empty()) << status.out;
    for (const std::string &s : missing) EXPECT_TRUE(contains(status.out, " " + s)) << s << "\n" << status.out;
    test::ChildResult selftest = run_program(CXCRYPT_CLI_FILE, {"selftest", "--fips-mode"});
    EXPECT_EQ(words_after(selftest.out, "NOTE  TLS 1.2 suites of the FIPS cipher list here: "), offered)
        << selftest.out;
    EXPECT_EQ(contains(selftest.out, "\nWARN  this machine's OpenSSL or its policy leaves out"), !missing.empty())
        << selftest.out;
}

TEST(OperatorConventions, VersionAndUsageErrors) {
    const std::string version = build::kVersion;
    test::ChildResult cli = run_program(CXCRYPT_CLI_FILE, {"--version"});
    EXPECT_EQ(cli.exit_code, 0);
    EXPECT_EQ(cli.out, "cxcrypt " + version + test::kTextLineEnd);
    EXPECT_TRUE(contains(run_program(CXCRYPT_CLI_FILE, {"status"}).out,
                         "version:         " + version + test::kTextLineEnd));
    test::ChildResult daemon = run_program(test::daemon_path(), {"--version"});
    EXPECT_EQ(daemon.exit_code, 0);
    EXPECT_EQ(daemon.out, "cxcryptd " + version + test::kTextLineEnd);

    struct Case {
        const char *program;
        std::vector<std::string> args;
    };
    const Case usage_errors[] = {
        {CXCRYPT_CLI_FILE, {}},
        {CXCRYPT_CLI_FILE, {"trace"}},
        {CXCRYPT_CLI_FILE, {"trace", "maybe"}},
        {CXCRYPT_CLI_FILE, {"rand", "--no-such-option", "4"}},
        {test::daemon_path(), {"--no-such-option"}},
        {test::daemon_path(), {"--workers", "0"}},
        {test::daemon_path(), {"--workers"}},
    };
    for (const Case &c : usage_errors) {
        std::string line = c.program;
        for (const std::string &a : c.args) line += " " + a;
        EXPECT_EQ(run_program(c.program, c.args).exit_code, 2) << line;
    }
}

}  // namespace
}  // namespace cx
