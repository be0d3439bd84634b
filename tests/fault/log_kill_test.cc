// Writers of the diagnostic files killed with SIGKILL at random moments,
// rotation included: the files always hold whole lines, no writer's lines
// come out of order or mangled, the abandoned log mutex is taken over, and
// the next writer goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "fault/fault_util.h"
#include "log/internal.h"
#include "platform/named_object.h"
#include "support/test_main.h"

namespace cx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Running {
    pid_t pid;
    int out;
};

// Checks one file's lines against the writer's form; collects each writer's
// sequence numbers in file order.
void check_lines(const std::string &path, std::map<std::string, std::vector<long>> &seqs, int &lines_seen) {
    static const std::regex form("f (\\w+) (\\d+) (\\d+) ([a-z]+)\\.");
    std::string data = test::read_file(path);
    std::vector<test::LogLine> lines;
    std::string why;
    ASSERT_TRUE(test::parse_log_lines(data, &lines, &why)) << path << ": " << why;
    for (const test::LogLine &line : lines) {
        std::smatch m;
        ASSERT_TRUE(line.prefixed && std::regex_match(line.text, m, form)) << path << ": " << line.text.substr(0, 80);
        long seq = std::stol(m[2]);
        ASSERT_EQ(m[4].length(), std::stol(m[3])) << path << ": a line lost part of its text";
        ASSERT_EQ(m[4].str().find_first_not_of(static_cast<char>('a' + seq % 26)), std::string::npos);
        seqs[m[1]].push_back(seq);
        ++lines_seen;
    }
}

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

TEST(LogWriterKilled, FilesKeepWholeLinesThroughRotationAndTheNextWriterGoesOn) {
    test::write_fips_setting_on();
    const std::string app = test::scratch_dir() + "/app";
    fs::create_directories(app);
    const std::string writer = app + "/fault_log_writer";
    fs::copy_file(FAULT_LOG_WRITER_PATH, writer);
    const std::string log = app + "/logs/fips/CryptdLog.txt";
    // The log mutex exists before the writers start, as the daemon makes it.
    os::named_mutex mutex = os::named_mutex::create(kCryptdLogMutexName);
    ASSERT_TRUE(mutex.valid());

    // Lines of 1 to 6 KiB: a rotation every few hundred lines, and lines
    // that cross page boundaries.
    constexpr int kWriters = 4, kKills = 120;
    std::mt19937 rng(12345);
    int next_id = 0;
    auto start = [&] {
        Running r{};
        r.pid = test::spawn(writer, {"w" + std::to_string(next_id++), "1000", "6000"}, &r.out);
        return r;
    };
    std::vector<Running> running;
    for (int i = 0; i < kWriters; ++i) running.push_back(start());
    std::string outputs;
    int kills = 0, rotations_seen = 0, abandoned = 0;
    uintmax_t last_size = 0;
    while (kills < kKills) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
        std::error_code ec;
        uintmax_t size = fs::file_size(log, ec);
        if (!ec && size < last_size) ++rotations_seen;
        if (!ec) last_size = size;
        Running &victim = running[std::uniform_int_distribution<size_t>(0, running.size() - 1)(rng)];
        kill(victim.pid, SIGKILL);
        EXPECT_EQ(test::wait_exit(victim.pid), 128 + SIGKILL);
        outputs += drain(victim.out);
        // Every other time this process is the next locker: a victim that
        // held the mutex has left it abandoned, and it must come back whole.
        if (kills % 2 == 0) {
            os::wait_result w = mutex.wait(10000);
            EXPECT_TRUE(w == os::wait_result::signalled || w == os::wait_result::abandoned);
            abandoned += w == os::wait_result::abandoned;
            EXPECT_TRUE(mutex.release());
        }
        victim = start();
        ++kills;
    }
    for (Running &r : running) {
        kill(r.pid, SIGKILL);
        test::wait_exit(r.pid);
        outputs += drain(r.out);
    }

    // The next writer finishes its lines, whatever state the last kill left.
    int out_fd = -1;
    pid_t last = test::spawn(writer, {"last", "1000", "6000", "50"}, &out_fd);
    auto deadline = Clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(last, &status, WNOHANG) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (Clock::now() >= deadline) {
        kill(last, SIGKILL);
        test::wait_exit(last);
        FAIL() << "the writer after the kills did not finish";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    outputs += drain(out_fd);

    // Standard output says only that an abandoned mutex was taken over.
    size_t takeovers = 0;
    for (size_t pos = 0; (pos = outputs.find("CryptdMutexLock(): Can't lock.\n", pos)) != std::string::npos; ++pos)
        ++takeovers;
    EXPECT_EQ(outputs.size(), takeovers * std::strlen("CryptdMutexLock(): Can't lock.\n")) << outputs;

    std::map<std::string, std::vector<long>> seqs;
    int lines_seen = 0;
    check_lines(log + ".bak", seqs, lines_seen);
    check_lines(log, seqs, lines_seen);
    std::printf("%d kills, %d + %zu abandoned-mutex takeovers (test, writers), %d rotations seen, %d lines "
                "checked\n", kills, abandoned, takeovers, rotations_seen, lines_seen);
    EXPECT_TRUE(fs::exists(log + ".bak")) << "no rotation happened";
    EXPECT_GT(abandoned + takeovers, 0u) << "no writer was killed holding the mutex";
    // Backup then file hold an unbroken run of each writer's lines.
    for (const auto &[id, seen] : seqs)
        for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1) << id;
    ASSERT_EQ(seqs["last"].size(), 50u);
    EXPECT_EQ(seqs["last"].back(), 49);
}

}  // namespace
}  // namespace cx
