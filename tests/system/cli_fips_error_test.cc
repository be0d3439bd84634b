// The FIPS error mode as an operator meets it, against the real CLI and the
// real daemon: genrsa telling that it put the machine into the mode, status
// and selftest showing it, the daemon leaving it once the store is cleared,
// and status telling apart the reasons a machine cannot serve.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cryptd/internal.h"
#include "platform/message_pipe.h"
#include "settings/registry.h"
#include "settings/internal.h"
#include "settings/registry.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/files.h"
#include "support/daemon_process.h"
#include "support/test_main.h"

namespace cx {
namespace {

constexpr int kStatusNotAnswering = 3;
constexpr int kStatusErrorMode = 4;
constexpr int kStatusStoreProblem = 5;

const std::string kFipsKey = "HKLM\\software\\Brisane\\Calyxo\\KA_FIPS";
const std::string kLeaveCommand =
    "cxcrypt reg delete \"HKLM\\software\\Brisane\\Calyxo\\KA_FIPS\" /v ErrorMode /f";
const std::string kShortKeyReport = "FIPS Error: Trying to create RSA key < 1024 bits.";

std::string os_hive_path() { return os::reg_hive_path(); }

bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

std::string quoted(const std::string &word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The CLI with standard error folded into the captured output.
test::ChildResult run_cli(const std::vector<std::string> &args) {
    std::string line = "exec " + quoted(CXCRYPT_CLI_FILE);
    for (const std::string &a : args) line += " " + quoted(a);
    return test::run_program("/bin/sh", {"-c", line + " 2>&1"});
}

using test::read_file;

void write_store(bool fips_setting) {
    test::write_settings_store(std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                                           "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
                                           "\"enabled\"=dword:0000000") +
                               (fips_setting ? "1" : "0") + "\r\n");
}

// The status command's exit code once it is wanted, polled up to a bound a
// loaded machine meets (the daemon reads the store on its own thread).
bool status_becomes(int wanted) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        if (test::run_program(CXCRYPT_CLI_FILE, {"status"}).exit_code == wanted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The real daemon with its log (standard error in the foreground) in a file.
class DaemonWithLog : public ::testing::Test {
protected:
    void start() {
        log_path_ = test::scratch_dir() + "/cxcryptd.log";
        int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(log, 0);
        int saved = dup(STDERR_FILENO);
        ASSERT_GE(saved, 0);
        dup2(log, STDERR_FILENO);
        bool started = daemon_.start();
        dup2(saved, STDERR_FILENO);
        close(saved);
        close(log);
        ASSERT_TRUE(started) << "cxcryptd did not become ready:\n" << read_file(log_path_);
    }
    std::string daemon_log() const { return read_file(log_path_); }
    // The daemon's log once it holds what count times, waited for with a bound.
    bool log_gets(const std::string &what, int count = 1) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            std::string log = daemon_log();
            int found = 0;
            for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++found;
            if (found >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    test::DaemonProcess daemon_;
    std::string log_path_;
};

TEST_F(DaemonWithLog, ShortKeyIsToldAndTheModeIsLeftOnceTheStoreIsCleared) {
    CX_REQUIRE_DAEMON();
    write_store(true);
    start();
    ASSERT_EQ(run_cli({"status"}).exit_code, 0);
    const std::string key = test::scratch_dir() + "/short.pem";

    // Cleared by deleting the value, then by setting it to 0.
    const std::vector<std::string> clearings[] = {
        {"reg", "delete", kFipsKey, "/v", "ErrorMode", "/f"},
        {"reg", "add", kFipsKey, "/v", "ErrorMode", "/t", "REG_DWORD", "/d", "0", "/f"},
    };
    int round = 0;
    for (const std::vector<std::string> &clear : clearings) {
        SCOPED_TRACE(clear[1]);
        ++round;
        test::ChildResult genrsa = run_cli({"genrsa", "512", "--quiet", "--out", key});
        EXPECT_EQ(genrsa.exit_code, 1) << genrsa.out;
        EXPECT_TRUE(
            contains(genrsa.out, "cxcrypt genrsa: the library reported a FIPS error to the crypto daemon: " +
                                     kShortKeyReport + "\n"))
            << genrsa.out;
        EXPECT_TRUE(contains(genrsa.out, "the machine is now in FIPS error mode")) << genrsa.out;
        EXPECT_TRUE(contains(genrsa.out, "    " + kLeaveCommand + "\n")) << genrsa.out;
        // --quiet: no progress marks before the report's lines.
        EXPECT_EQ(genrsa.out.rfind("cxcrypt genrsa: ", 0), 0u) << genrsa.out;
        // The library hands the key back all the same, and it is written.
        EXPECT_TRUE(contains(read_file(key), "-----BEGIN PRIVATE KEY-----"));

        test::ChildResult status = run_cli({"status"});
        EXPECT_EQ(status.exit_code, kStatusErrorMode) << status.out;
        EXPECT_TRUE(contains(status.out, "daemon state:    FIPS error mode")) << status.out;
        EXPECT_TRUE(contains(status.out, kLeaveCommand)) << status.out;
        // What happens in the mode is said: programs draw from the
        // library's own generator, and rand and genrsa tell so.
        EXPECT_TRUE(contains(status.out, "programs then draw from the library's own generator")) << status.out;
        test::ChildResult rand = run_cli({"rand", "16", "--out", test::scratch_dir() + "/r.bin"});
        EXPECT_EQ(rand.exit_code, 0) << rand.out;
        EXPECT_TRUE(contains(rand.out, "cxcrypt rand: warning: the crypto daemon is in FIPS error mode"))
            << rand.out;
        test::ChildResult large = run_cli({"genrsa", "1024", "-q", "--out", key});
        EXPECT_TRUE(contains(large.out, "cxcrypt genrsa: warning: the crypto daemon is in FIPS error mode"))
            << large.out;
        test::ChildResult selftest = run_cli({"selftest"});
        EXPECT_EQ(selftest.exit_code, 1) << selftest.out;
        EXPECT_TRUE(contains(selftest.out, "\nFAIL  crypto daemon serving: in FIPS error mode")) << selftest.out;

        ASSERT_EQ(run_cli(clear).exit_code, 0);
        EXPECT_TRUE(status_becomes(0));
        EXPECT_TRUE(log_gets("FIPS error mode left", round)) << daemon_log();
        test::ChildResult again = run_cli({"selftest"});
        EXPECT_EQ(again.exit_code, 0) << again.out;
        EXPECT_TRUE(contains(again.out, "\nPASS  crypto daemon serving\n")) << again.out;
    }
    // SIGHUP re-reads the store as before, and the daemon stops cleanly.
    EXPECT_EQ(daemon_.stop(), 0);
}

// A key too long for the pairwise test's sign-verify half always fails the
// test under the FIPS setting: the library reports it, and genrsa says so.
TEST_F(DaemonWithLog, KeyTooLongForThePairwiseTestIsTold) {
    CX_REQUIRE_DAEMON();
    write_store(true);
    start();
    const std::string key = test::scratch_dir() + "/long.pem";
    test::ChildResult genrsa = run_cli({"genrsa", "2176", "--quiet", "--out", key});
    EXPECT_EQ(genrsa.exit_code, 1) << genrsa.out;
    EXPECT_TRUE(contains(genrsa.out,
                         "cxcrypt genrsa: the library reported a FIPS error to the crypto daemon: "
                         "FIPS Error: RSA self-test failed.\n"))
        << genrsa.out;
    EXPECT_TRUE(contains(read_file(key), "-----BEGIN PRIVATE KEY-----"));
    EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(DaemonWithLog, StatusTellsWhyTheMachineCannotServe) {
    CX_REQUIRE_DAEMON();
    // No daemon, no store: the daemon's absence is told first, in words.
    unlink(os_hive_path().c_str());
    test::ChildResult none = run_cli({"status"});
    EXPECT_EQ(none.exit_code, kStatusNotAnswering) << none.out;
    EXPECT_TRUE(contains(none.out, "settings store:  missing")) << none.out;
    EXPECT_TRUE(
        contains(none.out, "daemon:          not answering (cannot open the pipe: no daemon serves the pipe"))
        << none.out;

    // A malformed store: the daemon says so at start, status after it.
    test::write_settings_store("");
    {
        std::ofstream(os_hive_path(), std::ios::binary | std::ios::trunc)
            << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\software\r\n";
    }
    start();
    EXPECT_TRUE(log_gets("is malformed (")) << daemon_log();
    test::ChildResult malformed = run_cli({"status"});
    EXPECT_EQ(malformed.exit_code, kStatusStoreProblem) << malformed.out;
    EXPECT_TRUE(contains(malformed.out, "settings store:  malformed (")) << malformed.out;
    EXPECT_TRUE(contains(malformed.out, "daemon state:    serving")) << malformed.out;

    // No store at all, as after a fresh install: every setting is its
    // default, which is no problem.
    unlink(os_hive_path().c_str());
    test::ChildResult missing = run_cli({"status"});
    EXPECT_EQ(missing.exit_code, 0) << missing.out;
    EXPECT_TRUE(contains(missing.out, "settings store:  missing")) << missing.out;
    EXPECT_TRUE(contains(missing.out, "every setting is its default")) << missing.out;

    write_store(false);
    EXPECT_EQ(run_cli({"status"}).exit_code, 0);
}

// Sends request 8 as the account uid, with each of texts in turn, every
// pause, until the file stop exists (or two minutes passed); false when it
// could not become that account.
bool report_as(uid_t uid, const std::vector<std::u16string> &texts, const std::string &stop,
               std::chrono::milliseconds pause = std::chrono::milliseconds(50)) {
    test::ChildResult r = test::run_in_child([&] {
        if (uid != 0 && !test::become_account(uid, test::kNogroup)) return 99;
        std::vector<std::vector<unsigned char>> requests;
        for (const std::u16string &text : texts) {
            std::vector<unsigned char> &request = requests.emplace_back(kPipeHeaderLen + (text.size() + 1) * 2, 0);
            request[0] = static_cast<unsigned char>(CRYPTD_CTRL_CMD_ID_FIPS_ENTER_ERROR_MODE_REQ);
            for (size_t i = 0; i < text.size(); ++i) {
                request[kPipeHeaderLen + 2 * i] = static_cast<unsigned char>(text[i]);
                request[kPipeHeaderLen + 2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
            }
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (size_t n = 0; access(stop.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline; ++n) {
            const std::vector<unsigned char> &request = requests[n % requests.size()];
            uint32_t error = 0;
            os::pipe_end *end = os::pipe_open(kCryptdPipeName, &error);
            if (end != nullptr && os::pipe_set_message_mode(end, &error)) {
                unsigned char reply[kPipeHeaderLen + 64];
                uint32_t got = 0;
                os::pipe_transact(end, request.data(), static_cast<uint32_t>(request.size()), reply, sizeof reply,
                                  &got, 2000, &error);
            }
            if (end != nullptr) os::pipe_close(end);
            std::this_thread::sleep_for(pause);
        }
        return 0;
    });
    return r.exit_code == 0;
}

bool report_as_nobody(const std::u16string &text, const std::string &stop) {
    return report_as(test::kNobody, {text}, stop);
}

bool has_raw_control(const std::string &text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    return text.find("\xc2\x9b") != std::string::npos;
}

TEST_F(DaemonWithLog, AnotherAccountsReportIsNotClaimedByRootsGenrsa) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    ASSERT_TRUE(test::open_scratch_to_others());
    write_store(true);
    start();
    const std::u16string forged = u"FIPS Error: \x1b[2J\x1b[HFIPS error mode: off";
    const std::string stop = test::scratch_dir() + "/stop-reporting";
    bool became = true;
    std::thread flood([&] { became = report_as_nobody(forged, stop); });
    // Root's valid key, made while nobody reports: no FIPS error of root's.
    const std::string key = test::scratch_dir() + "/valid.pem";
    for (int i = 0; i < 3; ++i) {
        test::ChildResult r = run_cli({"genrsa", "1024", "--quiet", "--out", key});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_FALSE(contains(r.out, "the library reported a FIPS error")) << r.out;
        EXPECT_FALSE(has_raw_control(r.out)) << r.out;
        test::ChildResult status = run_cli({"status"});
        EXPECT_FALSE(has_raw_control(status.out)) << status.out;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::ofstream(stop) << "";
    flood.join();
    EXPECT_TRUE(became);
}

// Reports with the library's very texts, sent by another process while
// root's genrsa runs, are that process's: genrsa claims none of them, whether
// the sender is another account (which never reaches the store) or another
// of root's programs (which puts the machine into the mode meanwhile).
TEST_F(DaemonWithLog, ReportsOfOtherProcessesWithTheLibrarysTextsAreNotClaimed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    ASSERT_EQ(chmod(test::scratch_dir().c_str(), 0755), 0);
    write_store(true);
    start();
    // The library's texts in turn, each report slower than the daemon's rate
    // of one logged and recorded report a second: the recorded message keeps
    // changing while genrsa runs.
    const std::vector<std::u16string> texts = {u"FIPS Error: RSA self-test failed.",
                                               u"FIPS Error: failed to initialize RNG engine.",
                                               u"FIPS Error: Trying to create RSA key < 1024 bits."};
    const std::string key = test::scratch_dir() + "/valid.pem";
    for (uid_t sender : {test::kNobody, uid_t{0}}) {
        SCOPED_TRACE(sender);
        const std::string stop = test::scratch_dir() + "/stop-" + std::to_string(sender);
        bool sent = true;
        std::thread reporter([&] { sent = report_as(sender, texts, stop, std::chrono::milliseconds(1100)); });
        // Root's reports change the store about once a second: runs go on
        // until two of them saw it change (within a bound), nobody's never do.
        int changed_during = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        for (int i = 0; sender == 0 ? changed_during < 2 && std::chrono::steady_clock::now() < deadline : i < 3;
             ++i) {
            std::u16string before, after;
            FipsRegGetErrorModeMessage(&before);
            test::ChildResult r = run_cli({"genrsa", "2048", "--quiet", "--out", key});
            FipsRegGetErrorModeMessage(&after);
            changed_during += before != after ? 1 : 0;
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_FALSE(contains(r.out, "the library reported a FIPS error")) << r.out;
            EXPECT_TRUE(contains(read_file(key), "-----BEGIN PRIVATE KEY-----"));
        }
        if (sender == 0) {
            EXPECT_EQ(changed_during, 2);
        }
        std::ofstream(stop) << "";
        reporter.join();
        EXPECT_TRUE(sent);
    }
}

// Another account's own short key: its report puts that account alone in
// the mode, which genrsa says, and the machine serves on.
TEST_F(DaemonWithLog, AnotherAccountsShortKeyPutsThatAccountAloneInTheMode) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    namespace fs = std::filesystem;
    const std::string dir = test::scratch_dir() + "/other-account-cli";
    fs::create_directories(dir);
    for (const std::string &d : {test::scratch_dir(), dir}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    fs::copy_file(CXCRYPT_CLI_FILE, dir + "/cxcrypt", fs::copy_options::overwrite_existing);
    fs::copy_file(CXCRYPT_LIB_FILE, dir + "/libcxcrypt.so.1", fs::copy_options::overwrite_existing);
    write_store(true);
    ASSERT_EQ(chmod(os_hive_path().c_str(), 0644), 0);
    start();
    test::ChildResult r =
        test::run_program("/bin/sh",
                          {"-c",
                           "exec /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/env "
                           "LD_LIBRARY_PATH=" +
                               dir + " " + dir + "/cxcrypt genrsa 512 -q --out " + dir + "/short.pem 2>&1"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "cxcrypt genrsa: the library reported a FIPS error to the crypto daemon: " +
                                    kShortKeyReport + "\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "cxcrypt genrsa: this account is now in FIPS error mode")) << r.out;
    EXPECT_FALSE(contains(r.out, "the machine")) << r.out;
    EXPECT_EQ(run_cli({"status"}).exit_code, 0);
}

// Report texts and store values reach the terminal escaped, whoever wrote
// them: control characters and C1 controls (the store is UTF-8 text).
TEST(CliStatus, TextsFromTheStoreArePrintedEscaped) {
    test::write_settings_store(
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
        "\"ErrorMode\"=dword:00000001\r\n"
        "\"ErrorModeMsg\"=\"forged\x1b[2J\xc2\x9b"
        "31m caf\xc3\xa9\"\r\n");
    const std::string escaped = "forged\\x1b[2J\\xc2\\x9b31m caf\xc3\xa9";
    test::ChildResult status = run_cli({"status"});
    EXPECT_TRUE(contains(status.out, "FIPS error mode: on (" + escaped + ")")) << status.out;
    EXPECT_FALSE(has_raw_control(status.out)) << status.out;
    test::ChildResult query = run_cli({"reg", "query", kFipsKey});
    EXPECT_EQ(query.exit_code, 0) << query.out;
    EXPECT_TRUE(contains(query.out, "    ErrorModeMsg    REG_SZ    " + escaped + "\n")) << query.out;
    EXPECT_FALSE(has_raw_control(query.out)) << query.out;
}

TEST(CliGenrsa, TellsAReportTheDaemonCouldNotRecordAndNoneWithoutTheSetting) {
    const std::string key = test::scratch_dir() + "/short.pem";
    struct Case {
        bool fips_setting;
        int exit_code;
        const char *told;
    };
    const Case cases[] = {
        {false, 0, nullptr},
        {true, 1, "the daemon did not record it"},
    };
    for (const Case &c : cases) {
        write_store(c.fips_setting);
        test::ChildResult r = run_cli({"genrsa", "512", "--quiet", "--out", key});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
        if (c.told == nullptr) {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_TRUE(contains(r.out, kShortKeyReport)) << r.out;
            EXPECT_TRUE(contains(r.out, c.told)) << r.out;
        }
        EXPECT_TRUE(contains(read_file(key), "-----BEGIN PRIVATE KEY-----"));
    }
}

TEST(CliGenrsa, ChecksItsOutputFileFirstAndLeavesAReplacedFileToItsOwner) {
    // A file that cannot be made is refused before any key is generated:
    // no progress marks.
    test::ChildResult r = run_cli({"genrsa", "2048", "--out", "/nonexistent-folder/key.pem"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "cxcrypt: /nonexistent-folder/key.pem: No such file or directory\n");
    r = run_cli({"genrsa", "2048", "--out", test::scratch_dir()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "cxcrypt: " + test::scratch_dir() + ": Is a directory\n");

    const std::string key = test::scratch_dir() + "/existing.pem";
    std::ofstream(key) << "old\n";
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    r = run_cli({"genrsa", "1024", "-q", "--out", key});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "");
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(contains(read_file(key), "-----BEGIN PRIVATE KEY-----"));

    // A key that standard output cannot take is a write error, told once.
    r = test::run_program("/bin/sh",
                          {"-c", "exec " + quoted(CXCRYPT_CLI_FILE) + " genrsa 1024 -q 2>&1 >/dev/full"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "cxcrypt: write error: No space left on device\n");
}

}  // namespace
}  // namespace cx
