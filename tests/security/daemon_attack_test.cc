// The real cxcryptd against hostile clients of other accounts: connections
// held open by the hundred, past the daemon's descriptor limit, replies
// asked for and never read, and report texts made to forge log lines. The
// daemon keeps serving root, neither spins nor grows, and logs every
// client's text on one line of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cryptd/internal.h"
#include "fault/fault_util.h"
#include "platform/byte_order.h"
#include "platform/message_pipe.h"
#include "platform/system.h"
#include "support/accounts.h"
#include "support/attacker.h"
#include "support/child.h"
#include "support/daemon_process.h"
#include "support/test_main.h"
#include "support/timing.h"

namespace cx {
namespace {

using Clock = std::chrono::steady_clock;

using test::kNobody;

// The daemon started with a lower descriptor limit, which its child keeps.
bool served_now();

// One serving thread, and a request served before any flood: a thread that
// first runs while a flood holds every descriptor would trip the sanitizer
// builds' checker of dynamic types, whose memory probe needs a descriptor.
bool start_daemon_with_limit(test::DaemonProcess &daemon, rlim_t soft) {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = soft;
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return false;
    bool started = daemon.start({"--workers", "1"});
    setrlimit(RLIMIT_NOFILE, &saved);
    return started && served_now();
}

// Whether some thread of a process is runnable (state R). A thread going
// round a loop always is, on a core or waiting for one; a thread blocked in
// its waits is not, however slow the machine.
bool some_thread_runnable(pid_t pid) {
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t end = stat.rfind(')');
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'R') return true;
    }
    return false;
}

// Resident memory of a process, in KiB.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// While the attack holds, the daemon settles into its waits: within the hang
// bound comes a second in which it is runnable at most a quarter of the time.
// A daemon going round its accept loop never does.
bool settles_into_its_waits(pid_t pid) {
    return test::eventually([pid] {
        int samples = 0, runnable = 0;
        for (auto end = Clock::now() + std::chrono::seconds(1); Clock::now() < end; ++samples) {
            runnable += some_thread_runnable(pid);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return runnable * 4 <= samples;
    });
}

bool served_now() {
    unsigned char buf[32];
    return CryptdGetRandomBytes(buf, sizeof buf, 0, 5000) == static_cast<int32_t>(sizeof buf);
}

struct AttackReport {
    int connected = 0;  // connections the daemon's listener took
    int open = 0;       // of them, still open once the daemon has seen them all
    int replied = 0;    // of them, holding a reply that is never read
};

// A process of another account holding connections to the daemon pipe. It
// opens `count` connections (each asking for the largest chunk of random
// bytes when ask is set, and never reading the reply), reports, and keeps
// them until the attack ends.
class ConnectionHolder : public test::Attacker {
public:
    ConnectionHolder(uid_t uid, int count, bool ask)
        : Attacker(
              [=](Child &child) {
                  AttackReport r = attack(count, ask);
                  child.report(&r, sizeof r);
                  return 0;
              },
              uid, uid == kNobody ? test::kNogroup : uid) {}

    // Waits for the attacker's report (false if none came).
    bool wait_report(AttackReport *r) {
        std::string bytes;
        if (!ready(&bytes) || bytes.size() != sizeof *r) return false;
        std::memcpy(r, bytes.data(), sizeof *r);
        return true;
    }

private:
    static AttackReport attack(int count, bool ask) {
        AttackReport r;
        sockaddr_un addr = test::daemon_pipe_address();
        unsigned char request[kPipeHeaderLen];
        put_le32(request, CRYPTD_CTRL_CMD_ID_GET_RANDOM_BYTES_REQ);
        put_le32(request + 4, static_cast<uint32_t>(kCryptdRandomChunkMax));
        put_le32(request + 8, 0);
        std::vector<int> fds;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (static_cast<int>(fds.size()) < count && Clock::now() < deadline) {
            int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
                int err = errno;
                close(fd);
                if (err != EAGAIN) break;
                // The backlog is full: the daemon takes the next one soon.
                poll(nullptr, 0, 1);
                continue;
            }
            if (ask && send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
                close(fd);
                continue;
            }
            fds.push_back(fd);
        }
        r.connected = static_cast<int>(fds.size());
        // Until the daemon has answered, or closed, every connection, or the
        // count of open ones holds still.
        int last = -1, steady = 0;
        auto settle = Clock::now() + std::chrono::seconds(8);
        while (Clock::now() < settle) {
            int open = 0, replied = 0, done = 0;
            for (int fd : fds) {
                pollfd p{fd, POLLIN | POLLRDHUP, 0};
                poll(&p, 1, 0);
                bool closed = (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
                bool reply =
                    (p.revents & POLLIN) != 0 && recv(fd, nullptr, 0, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC) > 0;
                open += !closed;
                replied += reply;
                done += closed || reply;
            }
            r.open = open;
            r.replied = replied;
            if (ask ? done == r.connected : open == last && ++steady >= 5) break;
            if (open != last) steady = 0;
            last = open;
            poll(nullptr, 0, 100);
        }
        return r;
    }
};

class DaemonUnderAttack : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon and switch accounts";
        // Other accounts reach this test's pipe.
        test::open_scratch_to_others(true);
    }
    test::DaemonProcess daemon;
};

TEST_F(DaemonUnderAttack, OneAccountHoldingConnectionsGetsAShareAndRootIsStillServed) {
    constexpr rlim_t kLimit = 256;
    ASSERT_TRUE(start_daemon_with_limit(daemon, kLimit));

    ConnectionHolder attacker(kNobody, 400, false);
    AttackReport r;
    ASSERT_TRUE(attacker.wait_report(&r));
    EXPECT_GT(r.connected, 0);
    // Connections past the account's share are closed at once.
    EXPECT_LT(r.open, static_cast<int>(kLimit / 2)) << "of " << r.connected;
    EXPECT_GT(r.open, 0);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(served_now()) << "request " << i << " during the attack";
    EXPECT_TRUE(settles_into_its_waits(daemon.pid()));
    attacker.stop();
    EXPECT_TRUE(served_now());
    EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(DaemonUnderAttack, OutOfDescriptorsTheDaemonDoesNotSpinAndServesOnceTheFloodEnds) {
    // Eight accounts, each within its share, take more descriptors together
    // than the daemon has.
    constexpr rlim_t kLimit = 192;
    ASSERT_TRUE(start_daemon_with_limit(daemon, kLimit));
    std::vector<std::unique_ptr<ConnectionHolder>> attackers;
    for (uid_t uid : {kNobody, 60001u, 60002u, 60003u, 60004u, 60005u, 60006u, 60007u})
        attackers.push_back(std::make_unique<ConnectionHolder>(uid, 40, false));
    int open = 0;
    for (auto &attacker : attackers) {
        AttackReport r;
        ASSERT_TRUE(attacker->wait_report(&r));
        open += r.open;
    }
    EXPECT_GT(open, 0);
    EXPECT_TRUE(settles_into_its_waits(daemon.pid())) << open << " connections open";
    for (auto &attacker : attackers) attacker->stop();
    // The daemon sees the closes as they come.
    EXPECT_TRUE(test::eventually(served_now));
    EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(DaemonUnderAttack, RepliesNeverReadPinNoMemoryInTheDaemon) {
    // Room for the account's thousand connections within its share.
    ASSERT_TRUE(start_daemon_with_limit(daemon, 8192));
    // Every worker has made a reply of the largest size once.
    std::vector<unsigned char> big(kCryptdRandomChunkMax);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(CryptdGetRandomBytes(big.data(), static_cast<int32_t>(big.size()), 0, 5000),
                  static_cast<int32_t>(big.size()));
    long before = rss_kib(daemon.pid());

    ConnectionHolder attacker(kNobody, 1000, true);
    AttackReport r;
    ASSERT_TRUE(attacker.wait_report(&r));
    long during = rss_kib(daemon.pid());
    EXPECT_GE(r.replied, 900) << "of " << r.connected;
    // A thousand replies of 99 KiB would be 97 MiB.
    EXPECT_LT(during - before, 20 * 1024) << "KiB before " << before << ", during " << during;
    EXPECT_TRUE(served_now());
    attacker.stop();
    EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(DaemonUnderAttack, AReportsTextCannotForgeALogLineAndItsReporterIsNamed) {
    // The daemon's standard error, where it logs in the foreground.
    const std::string log_path = test::scratch_dir() + "/cxcryptd.err";
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    int saved = dup(STDERR_FILENO);
    dup2(log_fd, STDERR_FILENO);
    bool started = daemon.start();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(log_fd);
    ASSERT_TRUE(started);

    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t reporter = fork();
    if (reporter == 0) {
        close(report[0]);
        if (!test::become_nobody()) _exit(99);
        int32_t r = CryptdFipsEnterErrorMode(u"%ws", u"boom\ncxcryptd: stopped\r\x1b[2J\\n\x85");
        _exit(write(report[1], &r, sizeof r) == sizeof r ? 0 : 98);
    }
    close(report[1]);
    int32_t status = -1;
    EXPECT_EQ(read(report[0], &status, sizeof status), static_cast<ssize_t>(sizeof status));
    close(report[0]);
    EXPECT_EQ(test::wait_exit(reporter), 0);
    EXPECT_EQ(status, 0);  // acknowledged, though it stops the reporter's account alone
    EXPECT_EQ(daemon.stop(), 0);

    std::string log = test::read_file(log_path);
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty()) << log;
    EXPECT_EQ(lines.back(), "cxcryptd: stopped") << log;
    int stopped = 0, reports = 0;
    const std::string expected =
        "cxcryptd: FIPS error mode entered for uid 65534 alone (reported by uid 65534, pid " +
        std::to_string(reporter) + "): boom\\ncxcryptd: stopped\\r\\x1b[2J\\\\n\\xc2\\x85";
    for (const std::string &line : lines) {
        stopped += line == "cxcryptd: stopped";
        reports += line == expected;
        EXPECT_EQ(line.rfind("cxcryptd: ", 0), 0u) << line;
    }
    EXPECT_EQ(stopped, 1) << log;
    EXPECT_EQ(reports, 1) << "no line\n" << expected << "\nin\n" << log;
}

}  // namespace
}  // namespace cx
