// Another account against the diagnostic files of a root host: the files and
// folders the writer makes do not follow the host's umask, and nothing the
// account plants where it may write (links, a FIFO) makes the root writer
// write, read, move or remove anything outside the log folder, or stall.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "fault/fault_util.h"
#include "log/internal.h"
#include "platform/text.h"
#include "support/child.h"
#include "support/test_main.h"

namespace cx {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

mode_t mode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs fn as the other account in a child; true when it returned true.
bool as_nobody(const std::function<bool()> &fn) {
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = setgroups(0, nullptr) == 0 && setgid(kNogroup) == 0 && setuid(kNobody) == 0 && fn();
        _exit(ok ? 0 : 1);
    }
    return pid > 0 && test::wait_exit(pid) == 0;
}

class LogAttack : public ::testing::Test {
  protected:
    void SetUp() override {
        test::write_fips_setting_on();
        // The other account reaches the host's folder, but may write only
        // where a test hands it a folder of its own.
        chmod(test::scratch_dir().c_str(), 0755);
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

TEST_F(LogAttack, FoldersAndFilesTakeFixedModesWhateverTheUmask) {
    ASSERT_EQ(write_line("first", 0), kLogOk);
    EXPECT_EQ(mode_of(logs_), 0755u);
    EXPECT_EQ(mode_of(folder_), 0755u);
    EXPECT_EQ(mode_of(log_), 0644u);
    // The file that a rotation starts, and the message file.
    ASSERT_TRUE(test::write_file(log_, std::string(kCryptdLogRotateLen, '-') + "\r\n"));
    pid_t pid = fork();
    if (pid == 0) {
        umask(0);
        CryptdMsgA("both files");
        _exit(0);
    }
    ASSERT_EQ(test::wait_exit(pid), 0);
    EXPECT_EQ(test::read_file(log_ + ".bak").size(), kCryptdLogRotateLen + 2);
    EXPECT_EQ(mode_of(log_), 0644u);
    EXPECT_EQ(mode_of(folder_ + "/CryptdMsg.txt"), 0644u);
}

// Each case plants something as the other account in a folder it was handed;
// the root writer then refuses the line, and nothing outside changes.
TEST_F(LogAttack, PlantedLinksAndFifosAreNeverWrittenThrough) {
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

// A writer keeps the way through a trusted link for a tenth of a second:
// after that a link root re-points is followed anew, and a folder it leads
// to that others may now write is refused.
TEST_F(LogAttack, WayThroughALinkedLogsFolderIsLookedAtAgainWithinATenthOfASecond) {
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
        using namespace std::chrono_literals;
        if (line("into a") != kLogOk) _exit(1);
        if (unlink(logs.c_str()) != 0 || symlink(b.c_str(), logs.c_str()) != 0) _exit(2);
        std::this_thread::sleep_for(150ms);
        if (line("into b") != kLogOk) _exit(3);
        if (chmod(b.c_str(), 0777) != 0) _exit(4);
        std::this_thread::sleep_for(150ms);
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

}  // namespace
}  // namespace cx
