// Another account against the diagnostic files of a root host: the files and
// folders the writer makes do not follow the host's umask, and nothing the
// account plants where it may write (links, a FIFO) makes the root writer
// write, read, move or remove anything outside the log folder, or stall.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "cryptd/internal.h"
#include "cryptd/status.h"
#include "fault/fault_util.h"
#include "frame/internal.h"
#include "log/internal.h"
#include "platform/named_object.h"
#include "platform/system.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/daemon_process.h"
#include "support/test_main.h"
#include "text/utf.h"

namespace cx {
namespace {

namespace fs = std::filesystem;

using test::kNobody;
using test::kNogroup;

mode_t mode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs fn as the other account in a child; true when it returned true.
bool as_nobody(const std::function<bool()> &fn) {
    return test::run_in_child([&] { return test::become_nobody() && fn() ? 0 : 1; }).exit_code == 0;
}

class LogAttack : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_fips_setting_on();
        // The other account reaches the host's folder, but may write only
        // where a test hands it a folder of its own.
        test::open_scratch_to_others();
        app_ = test::scratch_dir() + "/app";
        logs_ = app_ + "/logs";
        folder_ = logs_ + "/fips";
        log_ = folder_ + "/CryptdLog.txt";
        secret_dir_ = test::scratch_dir() + "/root-only";
        // Each test starts from no files, also when they all run in one process.
        fs::remove_all(app_);
        fs::remove_all(secret_dir_);
        fs::create_directories(app_);
        set_log_exe_path_for_testing((app_ + "/host").c_str());
        CryptdLogInit();  // the mutex in this test's runtime folder
        // A file of root's that no other account may read or write.
        fs::create_directories(secret_dir_);
        chmod(secret_dir_.c_str(), 0700);
        secret_ = secret_dir_ + "/CryptdLog.txt";
        ASSERT_TRUE(test::write_file(secret_, "root's own\n"));
        chmod(secret_.c_str(), 0600);
    }

    // A line written by a root host in a child, within a generous bound (a
    // FIPS setting is read once per process). The writer's result.
    int write_line(const char *message, mode_t mask = 022) {
        pid_t pid = fork();
        if (pid == 0) {
            umask(mask);
            _exit(CryptdLogWrite(gCryptdLogPath, gCryptdLogMute, message) + 10);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                test::wait_exit(pid);
                ADD_FAILURE() << "the writer stalled";
                return 1000;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) - 10 : 1000;
    }

    // A folder of the other account's at path, inside the host's tree.
    void hand_over(const std::string &path) {
        fs::create_directories(path);
        ASSERT_EQ(chown(path.c_str(), kNobody, kNogroup), 0);
    }

    void expect_secret_untouched() {
        EXPECT_EQ(test::read_file(secret_), "root's own\n");
        EXPECT_EQ(mode_of(secret_), 0600u);
        size_t entries = 0;
        for (auto it = fs::directory_iterator(secret_dir_); it != fs::directory_iterator(); ++it) ++entries;
        EXPECT_EQ(entries, 1u) << "something was made in the root-only folder";
    }

    std::string app_, logs_, folder_, log_, secret_dir_, secret_;
};

// New folders and files are 0755 and 0644 at most: the umask, or a default
// access list of the folder they are made in, narrows them, and nothing
// widens them again.
TEST_F(LogAttack, NewFoldersAndFilesAreNeverOpenToOthersAndKeepTheUmaskAndDefaultAccessLists) {
    struct Case {
        mode_t mask;
        mode_t folder, file;
    } cases[] = {{0, 0755, 0644}, {027, 0750, 0640}, {077, 0700, 0600}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        fs::remove_all(logs_);
        ASSERT_EQ(write_line("first", c.mask), kLogOk);
        EXPECT_EQ(mode_of(logs_), c.folder);
        EXPECT_EQ(mode_of(folder_), c.folder);
        EXPECT_EQ(mode_of(log_), c.file);
        // The file that a rotation starts, and the message file.
        ASSERT_TRUE(test::write_file(log_, std::string(kCryptdLogRotateLen, '-') + "\r\n"));
        pid_t pid = fork();
        if (pid == 0) {
            umask(c.mask);
            CryptdMsgA("both files");
            _exit(0);
        }
        ASSERT_EQ(test::wait_exit(pid), 0);
        EXPECT_EQ(test::read_file(log_ + ".bak").size(), kCryptdLogRotateLen + 2);
        EXPECT_EQ(mode_of(log_), c.file);
        EXPECT_EQ(mode_of(folder_ + "/CryptdMsg.txt"), c.file);
    }

    // logs/ with a default access list that gives others nothing: what is
    // made below it follows the list (the umask does not apply there).
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    struct {
        uint32_t version;
        struct {
            uint16_t tag, perm;
            uint32_t id;
        } entries[3];
    } acl = {2, {{0x01, 7, 0xFFFFFFFFu}, {0x04, 5, 0xFFFFFFFFu}, {0x20, 0, 0xFFFFFFFFu}}};
    if (setxattr(logs_.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) != 0)
        GTEST_SKIP() << "no access lists on this file system: " << std::strerror(errno);
    ASSERT_EQ(write_line("under a default access list", 0), kLogOk);
    EXPECT_EQ(mode_of(folder_), 0750u);
    EXPECT_EQ(mode_of(log_), 0640u);
    EXPECT_GT(getxattr(folder_.c_str(), "system.posix_acl_default", nullptr, 0), 0)
        << "the list was not inherited";
}

// Each case plants something as the other account in a folder it was handed;
// the root writer then refuses the line, and nothing outside changes.
TEST_F(LogAttack, PlantedLinksAndFifosAreNeverWrittenThrough) {
    CX_SKIP_UNLESS_ROOT("to plant files as another account");
    struct Case {
        const char *what;
        std::string handed;  // the other account's folder
        std::function<bool()> plant;
    } cases[] = {
        {"the file is a link to a root-only file", folder_,
         [&] { return symlink(secret_.c_str(), log_.c_str()) == 0; }},
        {"the file is a dangling link into a root-only folder", folder_,
         [&] { return symlink((secret_dir_ + "/new").c_str(), log_.c_str()) == 0; }},
        {"the fips folder is a link to a root-only folder", logs_,
         [&] { return symlink(secret_dir_.c_str(), folder_.c_str()) == 0; }},
        {"the file is a FIFO that nobody reads", folder_, [&] { return mkfifo(log_.c_str(), 0666) == 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(logs_);
        hand_over(c.handed);
        ASSERT_TRUE(as_nobody(c.plant));
        EXPECT_EQ(write_line("through the link?"), kLogOpenFailed);
        expect_secret_untouched();
        // Nor does clearing remove, or copying read, through it.
        pid_t pid = fork();
        if (pid == 0) _exit(CryptdLogClear() == 0 ? 0 : 1);
        ASSERT_EQ(test::wait_exit(pid), 0);
        const std::string copy = test::scratch_dir() + "/copy.txt";
        std::u16string dest = text::utf8_to_utf16(copy);
        EXPECT_EQ(CryptdLogCopy(dest.c_str()), kLogCopyFailed);
        EXPECT_FALSE(fs::exists(copy));
        expect_secret_untouched();
    }
}

TEST_F(LogAttack, LogsFolderLinkThatAnotherAccountCouldPlantIsRefused) {
    CX_SKIP_UNLESS_ROOT("to plant files as another account");
    // A link in a folder another account may write, or the account's own
    // link, could point anywhere: refused.
    ASSERT_EQ(chmod(app_.c_str(), 0777), 0);
    ASSERT_EQ(symlink(secret_dir_.c_str(), logs_.c_str()), 0);
    EXPECT_EQ(write_line("into the link in an open folder?"), kLogOpenFailed);
    expect_secret_untouched();

    ASSERT_EQ(unlink(logs_.c_str()), 0);
    ASSERT_EQ(chmod(app_.c_str(), 0755), 0);
    hand_over(app_);
    ASSERT_TRUE(as_nobody([&] { return symlink(secret_dir_.c_str(), logs_.c_str()) == 0; }));
    ASSERT_EQ(chown(app_.c_str(), 0, 0), 0);
    EXPECT_EQ(write_line("into the other account's link?"), kLogOpenFailed);
    expect_secret_untouched();
}

TEST_F(LogAttack, LogsFolderLinkedByRootInItsOwnFolderIsFollowed) {
    // As a package links its command's log folder into /var/log.
    const std::string target = test::scratch_dir() + "/var-log";
    fs::remove_all(target);
    fs::create_directories(target);
    ASSERT_EQ(symlink(target.c_str(), logs_.c_str()), 0);
    ASSERT_EQ(write_line("through the link"), kLogOk);
    EXPECT_NE(test::read_file(target + "/fips/CryptdLog.txt").find(" - through the link\r\n"), std::string::npos);
    // Once others may write the folder it leads to, it is refused.
    ASSERT_EQ(chmod(target.c_str(), 0777), 0);
    EXPECT_EQ(write_line("into an open folder?"), kLogOpenFailed);
    fs::remove_all(target);
}

// Each line walks its way afresh: a link root re-points is followed at the
// next line, and a folder it leads to that others may now write is refused
// at once.
TEST_F(LogAttack, EveryLineLooksAtTheWayThroughALinkedLogsFolderAgain) {
    const std::string a = test::scratch_dir() + "/var-log-a", b = test::scratch_dir() + "/var-log-b";
    for (const std::string &dir : {a, b}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ASSERT_EQ(symlink(a.c_str(), logs_.c_str()), 0);
    const std::string logs = logs_;
    auto line = [](const char *text) { return CryptdLogWrite(gCryptdLogPath, gCryptdLogMute, text); };
    pid_t pid = fork();
    if (pid == 0) {
        if (line("into a") != kLogOk) _exit(1);
        if (unlink(logs.c_str()) != 0 || symlink(b.c_str(), logs.c_str()) != 0) _exit(2);
        if (line("into b") != kLogOk) _exit(3);
        if (chmod(b.c_str(), 0777) != 0) _exit(4);
        _exit(line("into an open folder?") == kLogOpenFailed ? 0 : 5);
    }
    EXPECT_EQ(test::wait_exit(pid), 0);
    EXPECT_EQ(test::read_file(a + "/fips/CryptdLog.txt").find(" - into b"), std::string::npos);
    EXPECT_NE(test::read_file(b + "/fips/CryptdLog.txt").find(" - into b\r\n"), std::string::npos);
    EXPECT_EQ(test::read_file(b + "/fips/CryptdLog.txt").find("open folder"), std::string::npos);
    fs::remove_all(a);
    fs::remove_all(b);
}

TEST_F(LogAttack, RotationReplacesAPlantedBackupLinkInsteadOfFollowingIt) {
    CX_SKIP_UNLESS_ROOT("to plant files as another account");
    fs::create_directories(folder_);
    ASSERT_TRUE(test::write_file(log_, std::string(kCryptdLogRotateLen, '-') + "\r\n"));
    hand_over(folder_);
    ASSERT_TRUE(as_nobody([&] { return symlink(secret_.c_str(), (log_ + ".bak").c_str()) == 0; }));
    ASSERT_EQ(write_line("after the rotation"), kLogOk);
    expect_secret_untouched();
    EXPECT_EQ(fs::symlink_status(log_ + ".bak").type(), fs::file_type::regular);
    EXPECT_EQ(test::read_file(log_ + ".bak").size(), kCryptdLogRotateLen + 2);
    EXPECT_NE(test::read_file(log_).find(" - after the rotation\r\n"), std::string::npos);
}

// The other account holds the lock of the log mutex for good. A FIPS-mode
// host that reports a FIPS failure and logs still ends, having written its
// lines without the mutex, and its report reaches the daemon.
TEST_F(LogAttack, MutexHeldForGoodByAnotherAccountNeitherHangsAHostNorSilencesItsReport) {
    CX_SKIP_UNLESS_ROOT("to hold the mutex as another account");
    CX_REQUIRE_DAEMON();
    test::open_scratch_to_others(true);
    test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start());
    const std::string mutex_file = os::named_object_dir() + "/" + (kCryptdLogMutexName + 7);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        int fd = -1;
        bool held =
            test::become_nobody() && (fd = open(mutex_file.c_str(), O_RDONLY)) >= 0 && flock(fd, LOCK_EX) == 0;
        char status = held ? 0 : 1;
        if (write(ready[1], &status, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char status = 1;
    bool held = read(ready[0], &status, 1) == 1 && status == 0;
    close(ready[0]);
    auto stop_holder = [&] {
        kill(holder, SIGKILL);
        test::wait_exit(holder);
    };
    if (!held) stop_holder();
    ASSERT_TRUE(held) << "the other account could not take the lock";
    os::named_mutex probe = os::named_mutex::open(kCryptdLogMutexName);
    ASSERT_TRUE(probe.valid());
    ASSERT_EQ(probe.wait(0), os::wait_result::timeout);

    pid_t host = fork();
    if (host == 0) {
        FipsReportError("FIPS Error: RSA self-test failed.");
        CryptdLogA("after the report");
        _exit(0);
    }
    // Far beyond the bound: the host must end, however loaded the machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int host_status = 0;
    bool ended = false;
    while (!(ended = waitpid(host, &host_status, WNOHANG) == host) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended) {
        kill(host, SIGKILL);
        test::wait_exit(host);
    }
    stop_holder();
    ASSERT_TRUE(ended) << "the host hangs on the log mutex";
    EXPECT_TRUE(WIFEXITED(host_status) && WEXITSTATUS(host_status) == 0);
    const std::string log = test::read_file(log_);
    EXPECT_NE(log.find(" - CryptdFipsEnterErrorMode()--> msg =\r\nFIPS Error: RSA self-test failed.\r\n---\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" - after the report\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("failed. (r="), std::string::npos) << log;
    // The daemon took the report: it refuses random bytes in error mode.
    unsigned char buf[32];
    EXPECT_EQ(CryptdGetRandomBytes(buf, sizeof buf, 0, 5000), cryptd::kWrongCount);
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace cx
