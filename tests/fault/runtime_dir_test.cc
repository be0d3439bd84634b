// A runtime folder (pipes and machine-wide objects) that is missing,
// read-only or full: clients fail their daemon requests within the bound,
// fall back to the library's own generator, keep logging without the mutex
// and say why on standard output; the daemon refuses to start with a clear
// message; nothing crashes and nothing half-made is left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cryptd/internal.h"
#include "fault/fault_util.h"
#include "log/internal.h"
#include "ossl/internal.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/daemon_process.h"
#include "support/test_main.h"
#include "support/timing.h"

namespace cx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A request that fails after the 100 ms readiness wait ends within this; its
// reply time-out is twice as long, so reaching it means the call waited that out.
constexpr long kQuickMs = test::kHangMs;

long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Failures found in a child, printed for the parent to show.
struct Checks {
    std::string failures;
    void expect(bool ok, const std::string &what) {
        if (!ok) failures += "FAILED: " + what + "\n";
    }
    int finish() {
        std::printf("%s", failures.c_str());
        return failures.empty() ? 0 : 1;
    }
};

// What a client process must do without a usable runtime folder. expected_errno
// is the error the log mutex creation reports, 0 when the mutex can be had.
void check_client(Checks &checks, int expected_errno) {
    test::write_fips_setting_on();
    const std::string app = test::scratch_dir() + "/client-app";
    set_log_exe_path_for_testing((app + "/host").c_str());
    std::string out = test::capture_stdout([] { CryptdLogInit(); });
    const std::string e = std::to_string(expected_errno);
    const bool locked = expected_errno == 0;
    checks.expect(out == (locked ? std::string()
                                 : "Failed to create gCryptdLogMute! (e=" + e +
                                       ")\nFailed to create gCryptdMsgMute! (e=" + e + ")\n"),
                  "log mutex creation reports the error: " + out);

    unsigned char buf[32] = {};
    auto t0 = Clock::now();
    int32_t r = CryptdGetRandomBytes(buf, sizeof buf, 0, 2 * test::kHangMs);
    checks.expect(r < 0 && ms_since(t0) < kQuickMs, "daemon request fails quickly: " + std::to_string(r) +
                                                        " after " + std::to_string(ms_since(t0)) + " ms");
    t0 = Clock::now();
    checks.expect(CryptdRandBytes(buf, sizeof buf) == 1 && ms_since(t0) < kQuickMs, "the RAND method falls back");
    checks.expect(std::any_of(buf, buf + sizeof buf, [](unsigned char b) { return b != 0; }), "fallback bytes");
    out = test::capture_stdout([] { CryptdFipsEnterErrorMode(u"report while the daemon is unreachable"); });
    checks.expect(out == (locked ? std::string()
                                 : "CryptdMutexLock(): hMutex is NULL.\nCryptdMutexUnlock(): hMutex is NULL.\n"
                                   "CryptdMutexLock(): hMutex is NULL.\nCryptdMutexUnlock(): hMutex is NULL.\n"
                                   "CryptdMutexLock(): hMutex is NULL.\nCryptdMutexUnlock(): hMutex is NULL.\n"
                                   "CryptdMutexLock(): hMutex is NULL.\nCryptdMutexUnlock(): hMutex is NULL.\n"),
                  "logging goes on without the mutex and says so: " + out);
    std::vector<test::LogLine> lines;
    std::string why;
    checks.expect(test::parse_log_lines(test::read_file(app + "/logs/fips/CryptdMsg.txt"), &lines, &why) &&
                      lines.size() >= 3,
                  "the report and its failure are logged: " + why);
}

TEST(RuntimeFolder, MissingIsAClearFailureForClientsAndTheDaemon) {
    CX_REQUIRE_DAEMON();
    const std::string missing = test::scratch_dir() + "/absent/run";
    auto child = test::run_in_child([&] {
        setenv("CXCRYPT_RUNTIME_DIR", missing.c_str(), 1);
        Checks checks;
        // Not made yet is no failure: the mutex handle finds the object once
        // it is there, and nothing is printed meanwhile.
        check_client(checks, 0);
        checks.expect(!fs::exists(missing), "the client made no runtime folder");
        test::ChildResult d = test::run_daemon_to_end();
        checks.expect(d.exit_code == 1 && d.out.find("cannot create " + missing) != std::string::npos,
                      "the daemon names the folder it cannot make: " + d.out);
        return checks.finish();
    });
    EXPECT_EQ(child.exit_code, 0) << child.out;

    // A missing folder whose parent exists is made by the daemon, when it
    // starts as root (as its own account it only uses one that is there).
    CX_SKIP_UNLESS_ROOT("for the daemon to make a missing runtime folder");
    const std::string fresh = test::scratch_dir() + "/fresh-run";
    setenv("CXCRYPT_RUNTIME_DIR", fresh.c_str(), 1);
    test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start());
    unsigned char buf[32];
    EXPECT_EQ(CryptdGetRandomBytes(buf, sizeof buf, 0, 5000), 32);
    EXPECT_EQ(daemon.stop(), 0);
}

// A tmpfs of its own as the runtime folder, in a mount namespace of this
// child only, so that nothing outlives the test.
bool private_tmpfs(const std::string &dir, const std::string &options) {
    fs::create_directories(dir);
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TEST(RuntimeFolder, ReadOnlyIsAClearFailure) {
    CX_SKIP_UNLESS_ROOT("to mount a runtime folder of its own");
    const std::string dir = test::scratch_dir() + "/ro-run";
    auto child = test::run_in_child([&] {
        if (!private_tmpfs(dir, "size=1m,mode=0755")) return 77;
        setenv("CXCRYPT_RUNTIME_DIR", dir.c_str(), 1);
        Checks checks;
        {
            // A daemon has served here and made its objects before the
            // folder became read-only.
            test::DaemonProcess daemon;
            checks.expect(daemon.start(), "the daemon starts on the writable folder");
            checks.expect(daemon.stop() == 0, "and stops");
        }
        if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 77;
        // The mutex made before needs no write access to be held.
        check_client(checks, 0);
        test::ChildResult d = test::run_daemon_to_end();
        checks.expect(d.exit_code == 1 && d.out.find("Read-only file system") != std::string::npos,
                      "the daemon says why it cannot start: " + d.out);
        return checks.finish();
    });
    if (child.exit_code == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
    EXPECT_EQ(child.exit_code, 0) << child.out;
}

struct FullCase {
    const char *name;
    const char *options;
    bool fill_blocks;  // else fill the inodes
};

class RuntimeFolderFull : public ::testing::TestWithParam<FullCase> {};

TEST_P(RuntimeFolderFull, IsAClearFailureWithoutACrash) {
    CX_SKIP_UNLESS_ROOT("to mount a runtime folder of its own");
    const FullCase c = GetParam();
    const std::string dir = test::scratch_dir() + "/full-run";
    auto child = test::run_in_child([&] {
        if (!private_tmpfs(dir, c.options)) return 77;
        setenv("CXCRYPT_RUNTIME_DIR", dir.c_str(), 1);
        fs::create_directories(dir + "/pipe");
        fs::create_directories(dir + "/global");
        if (c.fill_blocks) {
            int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
            std::vector<char> block(4096, 'x');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            close(fd);
        } else {
            for (int i = 0; close(open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600)) == 0;
                 ++i) {
            }
        }
        Checks checks;
        check_client(checks, ENOSPC);
        test::ChildResult d = test::run_daemon_to_end();
        checks.expect(d.exit_code == 1 && d.out.find("No space left on device") != std::string::npos,
                      "the daemon says why it cannot start: " + d.out);
        // Nothing half-made: no object file and no temporary one.
        checks.expect(fs::is_empty(dir + "/global"), "objects' folder stays empty");
        return checks.finish();
    });
    if (child.exit_code == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
    EXPECT_EQ(child.exit_code, 0) << child.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RuntimeFolderFull,
                         ::testing::Values(FullCase{"NoSpace", "size=64k,mode=0755", true},
                                           FullCase{"NoInodes", "nr_inodes=32,mode=0755", false}),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace cx
