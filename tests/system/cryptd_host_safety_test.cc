// The real cxcryptd as the machine's accounts share it: the FIPS error mode
// belongs to root and the daemon's account, another account's reports stop
// that account alone and never reach the store, floods of reports cost the
// store at most a write a second, a stuck writer of the store stalls no
// request, a removed socket or pipe folder is made again, and the detached
// daemon keeps nothing its caller left open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cryptd/internal.h"
#include "cryptd/status.h"
#include "platform/message_pipe.h"
#include "platform/system.h"
#include "settings/internal.h"
#include "settings/registry.h"
#include "support/accounts.h"
#include "support/attacker.h"
#include "support/child.h"
#include "support/files.h"
#include "support/daemon_process.h"
#include "support/test_main.h"

namespace cx {
namespace {

using namespace cryptd;
using Clock = std::chrono::steady_clock;

using test::kNobody;

const char kStoreHead[] =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n";

using test::read_file;

int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool served() {
    unsigned char buf[32];
    return CryptdGetRandomBytes(buf, sizeof buf, 0, 5000) == static_cast<int32_t>(sizeof buf);
}

// Result 2 of the status query: 1 while the asker is in FIPS error mode.
int error_mode_answer() {
    uint32_t r1 = 0, r2 = 0;
    if (CryptdConfigurationRequest(0, 0, nullptr, 0, &r1, &r2, nullptr, nullptr) != kOk || r1 != 1) return -1;
    return static_cast<int>(r2);
}

template <typename Check>
bool becomes(Check &&check, std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + bound;
    do {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

// A child of another account that sends FIPS reports from `threads` threads
// until it is told to stop, then exits 0.
class ReportFlood : public test::Attacker {
public:
    ReportFlood(uid_t uid, int threads)
        : Attacker(
              [threads](Child &child) {
                  std::atomic<bool> stop{false};
                  std::vector<std::thread> senders;
                  for (int t = 0; t < threads; ++t)
                      senders.emplace_back([&, t] {
                          for (unsigned i = 0; !stop.load(); ++i)
                              CryptdFipsEnterErrorMode(u"FIPS Error: flood %d/%u from another account", t, i);
                      });
                  child.hold();
                  stop = true;
                  for (std::thread &s : senders) s.join();
                  return 0;
              },
              uid, uid) {}
};

// Counts the store's replacements while it lives: each is a new file made
// under a temporary name of its own beside the store (events with the same
// name would be merged by the kernel when they come faster than we read).
class StoreWrites {
public:
    StoreWrites() {
        std::string path = os::reg_hive_path();
        size_t slash = path.rfind('/');
        name_ = path.substr(slash + 1);
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) inotify_add_watch(fd_, path.substr(0, slash).c_str(), IN_CREATE);
    }
    ~StoreWrites() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int count() {
        alignas(inotify_event) char buf[8192];
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
            for (char *p = buf; p < buf + n;) {
                auto *event = reinterpret_cast<inotify_event *>(p);
                std::string name = event->len > 0 ? event->name : "";
                if (name.size() == name_.size() + 7 && name.compare(0, name_.size() + 1, name_ + ".") == 0)
                    ++count_;
                p += sizeof *event + event->len;
            }
        }
        return count_;
    }

private:
    std::string name_;
    int fd_ = -1;
    int count_ = 0;
};

class HostSafety : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon and switch accounts";
        test::open_scratch_to_others(true);
        test::write_settings_store(std::string(kStoreHead) + "\"enabled\"=dword:00000001\r\n");
        log_path_ = test::scratch_dir() + "/cxcryptd.err";
        ASSERT_TRUE(start());
    }

    // The daemon, logging to log_path_.
    bool start(const std::vector<std::string> &args = {}) {
        int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log_fd < 0) return false;
        int saved = dup(STDERR_FILENO);
        dup2(log_fd, STDERR_FILENO);
        bool started = daemon_.start(args);
        dup2(saved, STDERR_FILENO);
        close(saved);
        close(log_fd);
        return started;
    }
    std::string log() const { return read_file(log_path_); }
    // Sends SIGHUP and waits for the daemon to log that it re-read the store.
    bool hang_up() {
        int before = count_of(log(), "settings re-read");
        if (kill(daemon_.pid(), SIGHUP) != 0) return false;
        return becomes([&] { return count_of(log(), "settings re-read") > before; });
    }

    std::string log_path_;
    test::DaemonProcess daemon_;
};

TEST_F(HostSafety, AnotherAccountsReportStopsThatAccountAloneAndNeverReachesTheStore) {
    std::string store = test::read_settings_store();
    struct stat before {};
    ASSERT_EQ(stat(os::reg_hive_path().c_str(), &before), 0);

    test::ChildResult nobody = test::run_in_child([] {
        if (!test::become_nobody()) return 10;
        // Acknowledged as any report is.
        if (CryptdFipsEnterErrorMode(u"FIPS Error: RSA self-test failed.") != 0) return 11;
        unsigned char buf[32];
        if (CryptdGetRandomBytes(buf, 32, 0, 5000) != kWrongCount) return 12;
        if (error_mode_answer() != 1) return 13;
        if (CryptdStringQuery(u"FipsErrorMode", 13) != kOk) return 14;
        return 0;
    });
    EXPECT_EQ(nobody.exit_code, 0);

    // Root is served, the machine is not in error mode, the store untouched.
    EXPECT_TRUE(served());
    EXPECT_EQ(error_mode_answer(), 0);
    EXPECT_EQ(CryptdStringQuery(u"FipsErrorMode", 13), kAnswerNo);
    struct stat after {};
    ASSERT_EQ(stat(os::reg_hive_path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(test::read_settings_store(), store);
    EXPECT_EQ(FipsRegIsErrorMode(), 0);
    EXPECT_NE(log().find("FIPS error mode entered for uid 65534 alone (reported by uid 65534, pid "),
              std::string::npos)
        << log();

    // A hangup ends the account's own mode.
    ASSERT_TRUE(hang_up());
    EXPECT_NE(log().find("FIPS error mode of uid 65534 left"), std::string::npos) << log();
    test::ChildResult again = test::run_in_child([] {
        if (!test::become_nobody()) return 10;
        return served() && error_mode_answer() == 0 ? 0 : 11;
    });
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(HostSafety, FloodsOfReportsLeaveTheStoreAloneOrWriteItAtMostOnceASecond) {
    StoreWrites writes;
    ASSERT_TRUE(writes.ok());
    std::string store = test::read_settings_store();
    {
        ReportFlood flood(kNobody, 16);
        int failures = 0;
        for (auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end;) {
            failures += !served();
            failures += error_mode_answer() != 0;
        }
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(flood.stop(), 0);
    }
    EXPECT_EQ(writes.count(), 0);
    EXPECT_EQ(test::read_settings_store(), store);
    // Past its first few, an account's reports are logged a second apart.
    int logged = count_of(log(), "FIPS error mode entered for uid 65534 alone");
    EXPECT_GE(logged, 1);
    EXPECT_LE(logged, 5 + 3 + 2) << log();

    // Root's own flood enters the mode for the machine, every report with
    // another text, and is recorded at most once a second: the first record
    // writes the message and the mode, the later ones the message alone.
    auto start = Clock::now();
    {
        std::vector<std::thread> threads;
        std::atomic<bool> stop{false};
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (unsigned i = 0; !stop.load(); ++i) CryptdFipsEnterErrorMode(u"FIPS Error: root %d/%u", t, i);
            });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_EQ(error_mode_answer(), 1);
        stop = true;
        for (std::thread &t : threads) t.join();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int replaced = writes.count();
    EXPECT_GE(replaced, 2) << log();
    EXPECT_LE(replaced, static_cast<int>(seconds) + 3) << "over " << seconds << " s";
    EXPECT_EQ(FipsRegIsErrorMode(), 1);
    EXPECT_LT(test::read_settings_store().size(), 4096u);
    EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(HostSafety, RootLeavesTheErrorModeWhileAnotherAccountFloodsReports) {
    ASSERT_EQ(CryptdFipsEnterErrorMode(u"FIPS Error: RSA self-test failed."), 0);
    ASSERT_EQ(FipsRegIsErrorMode(), 1);
    ASSERT_FALSE(served());
    ReportFlood flood(kNobody, 4);
    os::reg_key *key = nullptr;
    ASSERT_EQ(os::reg_open_key(os::reg_hklm(), kFipsSubkey, os::kRegAllAccess, &key), os::reg_status::kOk);
    ASSERT_EQ(os::reg_delete_value(key, u"ErrorMode"), os::reg_status::kOk);
    os::reg_close_key(key);
    EXPECT_TRUE(becomes([] { return error_mode_answer() == 0; }));
    // And stays left: the flood reaches neither the mode nor the store.
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(served()) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(FipsRegIsErrorMode(), 0);
    EXPECT_EQ(flood.stop(), 0);
    EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(HostSafety, AStoreThatIsMissingOrMalformedIsNotLeavingTheErrorMode) {
    ASSERT_EQ(CryptdFipsEnterErrorMode(u"FIPS Error: RSA self-test failed."), 0);
    ASSERT_EQ(error_mode_answer(), 1);
    struct Case {
        const char *what;
        std::string text;  // empty: no store at all
    };
    const Case cases[] = {
        {"malformed", "this is not a settings store\r\n[unclosed\r\n"},
        {"missing", ""},
        {"no KA_FIPS", "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\software\\Other]\r\n"},
    };
    for (const Case &c : cases) {
        if (c.text.empty())
            ASSERT_EQ(unlink(os::reg_hive_path().c_str()), 0);
        else
            test::write_settings_store(c.text);
        ASSERT_TRUE(hang_up()) << c.what;
        // Time for the store's watcher to look as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_EQ(error_mode_answer(), 1) << c.what;
        EXPECT_FALSE(served()) << c.what;
    }
    EXPECT_EQ(log().find("FIPS error mode left"), std::string::npos) << log();
    // A store that reads and says off is leaving.
    test::write_settings_store(std::string(kStoreHead) + "\"ErrorMode\"=dword:00000000\r\n");
    ASSERT_TRUE(hang_up());
    EXPECT_EQ(error_mode_answer(), 0);
    EXPECT_TRUE(served());
    EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(HostSafety, AStuckHolderOfTheStoreLockStallsNoRequest) {
    // A first write makes the writers' lock file.
    ASSERT_EQ(FipsRegSetEnabled(1), settings::kWritten);
    int lock = open((os::reg_hive_path() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    // Answered within the client's time-out, and in force at once.
    EXPECT_EQ(CryptdFipsEnterErrorMode(u"FIPS Error: RSA self-test failed."), 0);
    EXPECT_EQ(error_mode_answer(), 1);
    EXPECT_FALSE(served());
    EXPECT_EQ(FipsRegIsErrorMode(), 0);
    // Recorded once the holder lets go.
    close(lock);
    EXPECT_TRUE(becomes([] { return FipsRegIsErrorMode() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(HostSafety, ARemovedOrReplacedSocketOrPipeFolderIsMadeAgain) {
    const std::string socket = os::pipe_socket_path(kCryptdPipeName);
    const std::string folder = socket.substr(0, socket.rfind('/'));
    struct Case {
        const char *what;
        void (*undo)(const std::string &socket, const std::string &folder);
    };
    const Case cases[] = {
        {"socket removed", [](const std::string &s, const std::string &) { unlink(s.c_str()); }},
        {"socket replaced by a file",
         [](const std::string &s, const std::string &) {
             unlink(s.c_str());
             std::ofstream(s) << "not a socket";
         }},
        {"pipe folder removed", [](const std::string &, const std::string &f) { std::filesystem::remove_all(f); }},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(served()) << c.what;
        c.undo(socket, folder);
        EXPECT_FALSE(served()) << c.what;
        EXPECT_TRUE(becomes(served)) << c.what;
        struct stat st {};
        EXPECT_EQ(lstat(socket.c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << c.what;
    }
    EXPECT_EQ(count_of(log(), "made again"), 3) << log();
    // A hangup makes it again at once.
    unlink(socket.c_str());
    ASSERT_TRUE(hang_up());
    EXPECT_TRUE(served());
    EXPECT_EQ(daemon_.stop(), 0);
}

// The pid of the process serving the daemon pipe.
pid_t serving_pid() {
    sockaddr_un addr = test::daemon_pipe_address();
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ucred cred{};
    socklen_t len = sizeof cred;
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    close(fd);
    return ok ? cred.pid : -1;
}

TEST_F(HostSafety, TheDetachedDaemonKeepsNoDescriptorOfItsCaller) {
    ASSERT_EQ(daemon_.stop(), 0);
    int inherited[2];
    ASSERT_EQ(pipe(inherited), 0);  // without close-on-exec: the daemon gets the write end
    pid_t starter = fork();
    if (starter == 0) {
        close(inherited[0]);
        std::string runtime = os::runtime_dir(), registry = os::reg_hive_path();
        execl(test::daemon_path(), test::daemon_path(), "--runtime-dir", runtime.c_str(), "--registry",
              registry.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(inherited[1]);
    int status = -1;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    pid_t detached = serving_pid();
    ASSERT_GT(detached, 0);
    // Every copy of the write end is closed: the read end sees the end.
    pollfd p{inherited[0], POLLIN, 0};
    int ready = poll(&p, 1, 10000);
    char byte;
    EXPECT_TRUE(ready == 1 && read(inherited[0], &byte, 1) == 0) << "the detached daemon keeps the caller's pipe";
    close(inherited[0]);
    kill(detached, SIGTERM);
    EXPECT_TRUE(becomes([&] { return kill(detached, 0) != 0; }));
}

}  // namespace
}  // namespace cx
