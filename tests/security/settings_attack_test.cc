// Another account against the settings store and the CLI's output files: no
// lock it can take on the store stalls a root reader, writer or daemon, and
// no file or link it plants where the CLI writes is ever written into.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "settings/internal.h"
#include "settings/registry.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/daemon_process.h"
#include "support/test_main.h"

namespace cx {
namespace {

constexpr char16_t kFipsKey[] = u"software\\Brisane\\Calyxo\\KA_FIPS";
// Far above what a read or a write takes on a loaded two-core machine, far
// below forever.
constexpr unsigned kDeadlineSeconds = 60;

struct Account {
    uid_t uid;
    gid_t gid;
};

Account other_account() {
    const passwd *pw = getpwnam("nobody");
    return pw != nullptr ? Account{pw->pw_uid, pw->pw_gid} : Account{65534, 65534};
}

bool become(const Account &a) { return test::become_account(a.uid, a.gid); }

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// How the other account holds the store (or tries to hold the writers' lock).
enum class Hold { kFlockShared, kFlockExclusive, kPosixReadLock, kOfdReadLock };

bool take(int fd, Hold how) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    switch (how) {
        case Hold::kFlockShared:
            return flock(fd, LOCK_SH) == 0;
        case Hold::kFlockExclusive:
            return flock(fd, LOCK_EX) == 0;
        case Hold::kPosixReadLock:
            return fcntl(fd, F_SETLKW, &fl) == 0;
        case Hold::kOfdReadLock:
            return fcntl(fd, F_OFD_SETLKW, &fl) == 0;
    }
    return false;
}

// A process of the other account that opens path read-only and holds a lock
// on it until the holder goes out of scope. what() tells what it managed:
// 'L' locked, 'D' the file would not open, 'E' anything else.
class Holder {
public:
    Holder(const std::string &path, Hold how) {
        int ready[2], stop[2];
        if (pipe(ready) != 0 || pipe(stop) != 0) return;
        const Account other = other_account();  // looked up before fork()
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(stop[1]);
            char what = 'E';
            if (become(other)) {
                int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                what = fd < 0 ? (errno == EACCES ? 'D' : 'E') : take(fd, how) ? 'L' : 'E';
            }
            if (write(ready[1], &what, 1) != 1) _exit(1);
            char c;
            // Holds on until the test closes its end of the pipe (or dies).
            while (read(stop[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(stop[0]);
        stop_ = stop[1];
        if (pid_ < 0 || read(ready[0], &what_, 1) != 1) what_ = 'E';
        close(ready[0]);
    }
    ~Holder() {
        if (stop_ >= 0) close(stop_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    char what() const { return what_; }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    char what_ = 'E';
};

// Runs body in a child that SIGALRM ends at the deadline: a stalled read or
// write shows as exit status 128 + SIGALRM rather than a hung test.
int within_deadline(const std::function<int()> &body) {
    return test::run_in_child([&] {
               alarm(kDeadlineSeconds);
               return body();
           })
        .exit_code;
}

int read_and_write_at_once() {
    int read_result = -1;
    std::thread reader([&] {
        uint32_t enabled = 0;
        read_result = FipsRegGetEnabled(&enabled) == 1 && enabled == 1 ? 0 : 1;
    });
    os::reg_key *key = nullptr;
    uint8_t two[4] = {2, 0, 0, 0};
    int write_result =
        os::reg_open_key(os::reg_hklm(), kFipsKey, os::kRegAllAccess, &key) == os::reg_status::kOk &&
                os::reg_set_value(key, u"other", os::kRegDword, two, 4) == os::reg_status::kOk
            ? 0
            : 2;
    os::reg_close_key(key);
    reader.join();
    // A FIPS report's write, as the daemon makes it.
    int report_result = FipsRegSetErrorMode(u"attack test") == settings::kWritten ? 0 : 4;
    return read_result | write_result | report_result;
}

class SettingsUnderAttack : public ::testing::TestWithParam<Hold> {
protected:
    void SetUp() override {
        CX_SKIP_UNLESS_ROOT("and a second account");
        // The other account may read the store, as on any machine.
        test::open_scratch_to_others();
        test::write_settings_store(
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n\"enabled\"=dword:00000001\r\n");
        chmod(os::reg_hive_path().c_str(), 0644);
        // A first write makes the writers' lock file.
        ASSERT_EQ(FipsRegSetEnabled(1), settings::kWritten);
    }
};

TEST_P(SettingsUnderAttack, LocksOnTheStoreStallNoReaderWriterOrReport) {
    Holder holder(os::reg_hive_path(), GetParam());
    ASSERT_EQ(holder.what(), 'L');
    EXPECT_EQ(within_deadline(read_and_write_at_once), 0);
    // The writers' lock is out of the other account's reach.
    Holder on_lock(os::reg_hive_path() + ".lock", GetParam());
    EXPECT_EQ(on_lock.what(), 'D');
    EXPECT_EQ(within_deadline(read_and_write_at_once), 0);
}

TEST_P(SettingsUnderAttack, DaemonStartsWhileTheStoreIsHeld) {
    Holder holder(os::reg_hive_path(), GetParam());
    ASSERT_EQ(holder.what(), 'L');
    test::DaemonProcess daemon;
    EXPECT_TRUE(daemon.start());
    EXPECT_EQ(daemon.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Holds, SettingsUnderAttack,
                         ::testing::Values(Hold::kFlockShared, Hold::kFlockExclusive, Hold::kPosixReadLock,
                                           Hold::kOfdReadLock));

// What the other account plants where root is about to write a file: a link
// to a root-only set-uid file, or a file of its own that it keeps open.
class PlantedOutput : public ::testing::Test {
protected:
    void SetUp() override {
        CX_SKIP_UNLESS_ROOT("and a second account");
        test::open_scratch_to_others();
        // A shared folder like /tmp, where anyone may make files.
        shared_ = test::scratch_dir() + "/shared";
        mkdir(shared_.c_str(), 0755);
        ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
        // The root-only file a link may point at.
        std::string private_dir = test::scratch_dir() + "/private";
        mkdir(private_dir.c_str(), 0700);
        target_ = private_dir + "/target";
        spit(target_, "root's own\n");
        ASSERT_EQ(chmod(target_.c_str(), 04755), 0);
    }

    // As the other account: name becomes a link to the root-only file, or a
    // file of its own (mode 0666). For its file, a descriptor open on it
    // stands for the other account keeping it open to read what lands in it;
    // -1 for the link, -2 when planting failed.
    int plant(const std::string &name, bool as_link) {
        std::string path = shared_ + "/" + name;
        const Account other = other_account();
        test::ChildResult made = test::run_in_child([&] {
            if (!become(other)) return 1;
            if (as_link) return symlink(target_.c_str(), path.c_str()) == 0 ? 0 : 1;
            umask(0);
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            return fd >= 0 && write(fd, "planted\n", 8) == 8 ? 0 : 1;
        });
        if (made.exit_code != 0) return -2;
        return as_link ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }

    std::string shared_, target_;
};

// Neither is written or followed: what the other account planted stays as
// it was, and so does the file a link points at.
TEST_F(PlantedOutput, RegExportAndGenrsaRefuseIt) {
    ASSERT_EQ(FipsRegSetEnabled(1), settings::kWritten);
    for (bool as_link : {true, false}) {
        std::string name = as_link ? "link.out" : "theirs.out";
        int planted = plant(name, as_link);
        ASSERT_NE(planted, -2);
        std::string path = shared_ + "/" + name;
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"reg", "export", "HKLM\\software\\Brisane\\Calyxo", path, "/y"},
              {"genrsa", "1024", "--out", path}}) {
            test::ChildResult r = test::run_program(CXCRYPT_CLI_FILE, args);
            EXPECT_EQ(r.exit_code, 1) << args[0] << " " << name;
            EXPECT_EQ(r.out, "");
            struct stat st {};
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_EQ(S_ISLNK(st.st_mode), as_link);
            EXPECT_NE(st.st_uid, 0u);
            EXPECT_EQ(slurp(target_), "root's own\n");
            if (!as_link) {
                EXPECT_EQ(slurp(path), "planted\n");
            }
        }
        if (planted >= 0) close(planted);
    }
}

}  // namespace
}  // namespace cx
