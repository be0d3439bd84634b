// Another account against the machine-wide objects of a root daemon and a
// root host: it may hold the log mutex (as on Windows) and read the objects,
// but it cannot write, truncate or forge them, cannot stall the readiness
// wait past its bound, and cannot make a root process use a runtime folder
// of its own or follow a link it planted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cryptd/internal.h"
#include "cryptd/status.h"
#include "log/internal.h"
#include "platform/message_pipe.h"
#include "platform/named_object.h"
#include "platform/system.h"
#include "support/accounts.h"
#include "support/attacker.h"
#include "support/child.h"
#include "support/daemon_process.h"
#include "support/test_main.h"
#include "support/timing.h"
#include "text/utf.h"

namespace cx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using test::Attacker;
using test::kNobody;
// Far above the 100 ms readiness bound: only a hang, or a wait for a whole
// reply time-out (twice this), reaches it.
constexpr long kBoundMs = test::kHangMs;

long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

std::string object_file(const std::string &name) { return os::named_object_dir() + "/" + name.substr(7); }

const std::string &ready_name() {
    static const std::string name = "Global\\" + text::utf16_to_utf8(os::pipe_last_component(kCryptdPipeName));
    return name;
}

class NamedObjectAttack : public ::testing::Test {
protected:
    void SetUp() override {
        CX_SKIP_UNLESS_ROOT("to run the daemon and switch accounts");
        test::open_scratch_to_others(true);
    }
};

int32_t exchange() {
    unsigned char buf[32];
    return CryptdGetRandomBytes(buf, sizeof buf, 0, 2 * test::kHangMs);
}

TEST_F(NamedObjectAttack, ObjectFilesCannotBeWrittenTruncatedOrMappedForWriting) {
    test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start());
    const std::vector<std::string> files = {object_file(ready_name()), object_file(kCryptdLogMutexName)};
    auto child = test::run_in_child([&] {
        if (!test::become_nobody()) return 99;
        for (const std::string &file : files) {
            if (open(file.c_str(), O_RDWR) >= 0 || errno != EACCES) return 1;
            if (open(file.c_str(), O_WRONLY | O_TRUNC) >= 0 || errno != EACCES) return 2;
            if (truncate(file.c_str(), 0) == 0 || errno != EACCES) return 3;
            int fd = open(file.c_str(), O_RDONLY);
            if (fd < 0) return 4;
            // Readable, but no shared writable mapping can be made of it.
            if (mmap(nullptr, 32, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) != MAP_FAILED || errno != EACCES)
                return 5;
            close(fd);
        }
        // The event is the daemon's to set and reset.
        os::named_event ready = os::named_event::open(ready_name());
        if (!ready.valid() || ready.reset() || ready.set()) return 6;
        return 0;
    });
    EXPECT_EQ(child.exit_code, 0);
    // What another account can read holds no address: a header and a state
    // word, the rest zeros, however long the daemon has served.
    EXPECT_EQ(exchange(), 32);
    for (const std::string &file : files) {
        int fd = open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        uint32_t words[9] = {};
        EXPECT_EQ(pread(fd, words, sizeof words, 0), 32) << file;
        close(fd);
        EXPECT_LE(words[4], 1u) << file;
        for (int i = 5; i < 8; ++i) EXPECT_EQ(words[i], 0u) << file;
    }
    EXPECT_EQ(daemon.stop(), 0);
}

// Holding the log mutex delays its other users, as on Windows, but only
// while the holder lives; holding locks on the event's file delays nobody.
TEST_F(NamedObjectAttack, HeldLocksDelayVictimsOnlyWhileTheAttackerLives) {
    test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start());
    const std::string mutex_file = object_file(kCryptdLogMutexName), event_file = object_file(ready_name());
    Attacker attacker([&] {
        int m = open(mutex_file.c_str(), O_RDONLY);
        int e = open(event_file.c_str(), O_RDONLY);
        if (m < 0 || e < 0 || flock(m, LOCK_EX) != 0 || flock(e, LOCK_EX) != 0) return 1;
        // Every byte but the setter's: a read lock is all a reader can take.
        struct flock range;
        memset(&range, 0, sizeof range);
        range.l_type = F_RDLCK;
        range.l_whence = SEEK_SET;
        range.l_start = 1;
        if (fcntl(e, F_OFD_SETLK, &range) != 0) return 2;
        return 0;
    });
    ASSERT_TRUE(attacker.ready());

    os::named_mutex log_mutex = os::named_mutex::open(kCryptdLogMutexName);
    ASSERT_TRUE(log_mutex.valid());
    auto t0 = Clock::now();
    EXPECT_EQ(log_mutex.wait(100), os::wait_result::timeout);
    EXPECT_LT(ms_since(t0), kBoundMs);
    t0 = Clock::now();
    EXPECT_EQ(exchange(), 32);
    EXPECT_LT(ms_since(t0), kBoundMs);

    attacker.stop();
    EXPECT_EQ(log_mutex.wait(test::kHangMs), os::wait_result::signalled);
    EXPECT_TRUE(log_mutex.release());
    EXPECT_EQ(daemon.stop(), 0);
}

// A daemon killed with its event set is seen as gone within the bound; a
// read lock squatting on the dead daemon's file does not keep the next one
// from being seen.
TEST_F(NamedObjectAttack, KilledDaemonIsNotReadyAndASquatterCannotHideTheNext) {
    {
        test::DaemonProcess daemon;
        ASSERT_TRUE(daemon.start());
        EXPECT_EQ(exchange(), 32);
        kill(daemon.pid(), SIGKILL);
        EXPECT_EQ(daemon.stop(), 128 + SIGKILL);
    }
    // The flag the dead daemon left set is still in the file.
    const std::string event_file = object_file(ready_name());
    uint32_t words[5] = {};
    int fd = open(event_file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, words, sizeof words, 0), static_cast<ssize_t>(sizeof words));
    close(fd);
    EXPECT_EQ(words[4], 1u);
    auto t0 = Clock::now();
    EXPECT_EQ(exchange(), cryptd::kTimeout);
    EXPECT_LT(ms_since(t0), kBoundMs);

    Attacker squatter([&] {
        int e = open(event_file.c_str(), O_RDONLY);
        struct flock range;
        memset(&range, 0, sizeof range);
        range.l_type = F_RDLCK;
        range.l_whence = SEEK_SET;
        return e >= 0 && flock(e, LOCK_EX) == 0 && fcntl(e, F_OFD_SETLK, &range) == 0 ? 0 : 1;
    });
    ASSERT_TRUE(squatter.ready());
    test::DaemonProcess next;
    ASSERT_TRUE(next.start());
    t0 = Clock::now();
    EXPECT_EQ(exchange(), 32);
    EXPECT_LT(ms_since(t0), kBoundMs);
    EXPECT_EQ(next.stop(), 0);
}

// A runtime folder another account owns or may write, or a link in place of
// global/, is refused by the library and the daemon, which say which folder;
// nothing is made through it.
TEST_F(NamedObjectAttack, RuntimeFoldersOfAnotherAccountAndPlantedLinksAreRefused) {
    const std::string base = test::scratch_dir() + "/planted";
    const std::string target = test::scratch_dir() + "/root-only";
    fs::create_directories(base);
    fs::create_directories(target);
    chmod(target.c_str(), 0700);
    struct Case {
        const char *what;
        std::function<std::string()> make;  // the runtime folder; its refused part is named
        std::string refused;
    };
    const std::string nobodys = base + "/nobodys", open_to_all = base + "/open", linked = base + "/linked",
                      nobodys_pipe = base + "/pipe-of-nobody";
    std::vector<Case> cases = {
        {"a folder another account made",
         [&] {
             fs::create_directories(nobodys);
             EXPECT_EQ(chown(nobodys.c_str(), kNobody, kNobody), 0);
             chmod(nobodys.c_str(), 0755);
             return nobodys;
         },
         nobodys},
        {"a folder every account may write",
         [&] {
             fs::create_directories(open_to_all);
             chmod(open_to_all.c_str(), 01777);
             return open_to_all;
         },
         open_to_all},
        {"a pipe/ folder another account made",
         [&] {
             fs::create_directories(nobodys_pipe + "/pipe");
             chmod(nobodys_pipe.c_str(), 0755);
             EXPECT_EQ(chown((nobodys_pipe + "/pipe").c_str(), kNobody, kNobody), 0);
             return nobodys_pipe;
         },
         nobodys_pipe + "/pipe"},
        {"a link in place of global/",
         [&] {
             fs::create_directories(linked);
             chmod(linked.c_str(), 0755);
             fs::create_directory_symlink(target, linked + "/global");
             return linked;
         },
         linked + "/global"},
    };
    for (const Case &c : cases) {
        const std::string runtime = c.make();
        auto child = test::run_in_child([&] {
            setenv("CXCRYPT_RUNTIME_DIR", runtime.c_str(), 1);
            std::string failures;
            auto expect = [&](bool ok, const std::string &what) {
                if (!ok) failures += "FAILED: " + what + "\n";
            };
            int err = 0;
            expect(!os::named_mutex::create("Global\\CX_attack_mutex", &err).valid() && err != 0,
                   "the library makes no mutex there");
            expect(!os::named_event::create("Global\\CX_attack_event", true, false, &err).valid(), "nor an event");
            std::string problem;
            expect(!os::named_object_dir_trusted(&problem) && problem == c.refused,
                   "the library names the folder it refuses: " + problem);
            auto t0 = Clock::now();
            expect(exchange() < 0 && ms_since(t0) < kBoundMs, "a client finds no daemon there");
            test::ChildResult d = test::run_daemon_to_end();
            expect(d.exit_code == 1 && d.out.find(c.refused) != std::string::npos,
                   "the daemon refuses it by name: " + d.out);
            std::printf("%s", failures.c_str());
            return failures.empty() ? 0 : 1;
        });
        EXPECT_EQ(child.exit_code, 0) << c.what << "\n" << child.out;
        EXPECT_TRUE(fs::is_empty(target)) << c.what << ": something was made through the link";
    }
    // The other account's folder was not taken over.
    struct stat st {};
    ASSERT_EQ(stat(nobodys.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_FALSE(fs::exists(nobodys + "/pipe"));
    EXPECT_FALSE(fs::exists(nobodys + "/global"));
}

}  // namespace
}  // namespace cx
