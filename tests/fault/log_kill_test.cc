// Writers of the diagnostic files killed with SIGKILL at random moments,
// rotation included: every line of the files ends, no writer's lines come
// out of order or mangled, the line a victim left unfinished stays as far as
// it got and is ended by the next holder of the log mutex, and the next
// writer goes on.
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
#include <string_view>
#include <thread>
#include <vector>

#include "fault/fault_util.h"
#include "log/internal.h"
#include "platform/named_object.h"
#include "support/child.h"
#include "support/test_main.h"

namespace cx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Running {
    pid_t pid;
    int out;
};

// "f ID SEQ LEN <LEN letters>." as far as text goes: the writer's id and
// sequence number, and whether the line is whole. False when text is not
// the start of such a line.
bool writer_text(std::string_view text, std::string *id, long *seq, bool *whole) {
    char id_buf[32] = {};
    long len = -1;
    int head = 0;
    const std::string s(text);
    *whole = false;
    *seq = -1;
    id->clear();
    if (std::sscanf(s.c_str(), "f %31s %ld %ld %n", id_buf, seq, &len, &head) != 3 || head == 0) {
        // Cut within the head: nothing to tell but its characters.
        return s.size() < 48 && s.find_first_not_of("f 0123456789mw") == std::string::npos;
    }
    *id = id_buf;
    std::string_view body = text.substr(static_cast<size_t>(head));
    const char letter = static_cast<char>('a' + *seq % 26);
    *whole = body.size() == static_cast<size_t>(len) + 1 && body.back() == '.';
    std::string_view letters = *whole ? body.substr(0, body.size() - 1) : body;
    return letters.size() <= static_cast<size_t>(len) &&
           letters.find_first_not_of(letter) == std::string_view::npos;
}

// Checks a file's lines against the writer's form; collects each writer's
// sequence numbers in file order. A line a victim left unfinished (ended by
// the next writer) is the start of a whole one and the last of its writer;
// a cut within the time stamp names no writer.
void check_lines(const std::string &path, const std::string &data, std::map<std::string, std::vector<long>> &seqs,
                 int &lines_seen, int &unfinished) {
    static const std::regex prefix("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[ *\\d+, *\\d+\\] - ");
    std::map<std::string, long> unfinished_seq;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << path << ": a line without its line end at " << pos;
        std::string line = data.substr(pos, end - pos);
        pos = end + 2;
        ASSERT_EQ(line.find_first_of("\r\n"), std::string::npos)
            << path << ": bare CR or LF: " << line.substr(0, 80);
        std::smatch m;
        if (!std::regex_search(line, m, prefix, std::regex_constants::match_continuous)) {
            ASSERT_TRUE(line.size() < 48 && line.find_first_not_of("0123456789-:. [],") == std::string::npos)
                << path << ": neither a line nor the start of one: " << line.substr(0, 80);
            ++unfinished;
            continue;
        }
        std::string id;
        long seq = -1;
        bool whole = false;
        ASSERT_TRUE(
            writer_text(std::string_view(line).substr(static_cast<size_t>(m.length(0))), &id, &seq, &whole))
            << path << ": a line lost part of its text: " << line.substr(0, 80);
        if (!whole) ++unfinished;
        if (id.empty()) continue;
        ASSERT_EQ(unfinished_seq.count(id), 0u) << path << ": " << id << " wrote on after its unfinished line";
        if (!whole) unfinished_seq[id] = seq;
        seqs[id].push_back(seq);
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
    const std::string log = app + "/logs/fips/CryptdLog.txt", msg = app + "/logs/fips/CryptdMsg.txt";
    // The log mutex exists before the writers start, as the daemon makes it.
    os::named_mutex mutex = os::named_mutex::create(kCryptdLogMutexName);
    ASSERT_TRUE(mutex.valid());

    // Lines of 16 to 96 KiB: a rotation every few dozen lines, and writes
    // long enough for a kill to land inside one.
    constexpr int kWriters = 4, kKills = 120;
    std::mt19937 rng(12345);
    int next_id = 0;
    auto start = [&] {
        Running r{};
        // Log lines and message lines, which share the mutex.
        std::string id(next_id % 2 ? "m" : "w");
        id += std::to_string(next_id);
        ++next_id;
        r.pid = test::spawn(writer, {id, "16000", "96000"}, &r.out);
        return r;
    };
    std::vector<Running> running;
    for (int i = 0; i < kWriters; ++i) running.push_back(start());
    std::string outputs;
    int kills = 0, rotations_seen = 0, cut_lines_seen = 0;
    uintmax_t last_size = 0;
    // Killing goes on past kKills until some kill has cut a line: in a slow
    // build (ThreadSanitizer) most victims die before their first line.
    while (kills < kKills || (cut_lines_seen == 0 && kills < 8 * kKills)) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
        std::error_code ec;
        uintmax_t size = fs::file_size(log, ec);
        if (!ec && size < last_size) ++rotations_seen;
        if (!ec) last_size = size;
        Running &victim = running[std::uniform_int_distribution<size_t>(0, running.size() - 1)(rng)];
        kill(victim.pid, SIGKILL);
        EXPECT_EQ(test::wait_exit(victim.pid), 128 + SIGKILL);
        outputs += drain(victim.out);
        // A victim killed inside its write left an unfinished line; the next
        // holder of the mutex must end it.
        for (const std::string &path : {log, msg}) {
            std::string data = test::read_file(path);
            cut_lines_seen += !data.empty() && data.back() != '\n';
        }
        // What the files hold now, but for a line still being written at the
        // end, or left unfinished and not ended yet.
        for (const std::string &path : {log, log + ".bak", msg, msg + ".bak"}) {
            std::string data = test::read_file(path);
            size_t whole = data.rfind("\r\n");
            data.resize(whole == std::string::npos ? 0 : whole + 2);
            std::map<std::string, std::vector<long>> ignored;
            int n = 0, u = 0;
            check_lines(path, data, ignored, n, u);
            if (HasFatalFailure()) break;
        }
        if (HasFatalFailure()) break;
        victim = start();
        ++kills;
    }
    for (Running &r : running) {
        kill(r.pid, SIGKILL);
        test::wait_exit(r.pid);
        outputs += drain(r.out);
    }

    // The next writer finishes its lines, whatever state the last kill left;
    // its message lines go to both files, so that it repairs both.
    int out_fd = -1;
    pid_t last = test::spawn(writer, {"mlast", "16000", "96000", "10"}, &out_fd);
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

    // Standard output says at most that an abandoned mutex was taken over,
    // where the mutex can tell (a kernel-held lock leaves no trace).
    size_t takeovers = 0;
    for (size_t pos = 0; (pos = outputs.find("CryptdMutexLock(): Can't lock.\n", pos)) != std::string::npos; ++pos)
        ++takeovers;
    EXPECT_EQ(outputs.size(), takeovers * std::strlen("CryptdMutexLock(): Can't lock.\n")) << outputs;

    std::map<std::string, std::vector<long>> seqs;
    int lines_seen = 0, unfinished = 0;
    for (const std::string &file : {log, msg}) {
        std::map<std::string, std::vector<long>> seqs_of_file;
        check_lines(file + ".bak", test::read_file(file + ".bak"), seqs_of_file, lines_seen, unfinished);
        check_lines(file, test::read_file(file), seqs_of_file, lines_seen, unfinished);
        // Backup then file hold an unbroken run of each writer's lines.
        for (const auto &[id, seen] : seqs_of_file)
            for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1) << file << ": " << id;
        if (file == log) seqs = seqs_of_file;
    }
    std::printf(
        "%d kills, %d unfinished lines left by them (%d ended in the files), %zu abandoned-mutex takeovers, "
        "%d rotations seen, %d lines checked\n",
        kills, cut_lines_seen, unfinished, takeovers, rotations_seen, lines_seen);
    EXPECT_LE(unfinished, kills);
    EXPECT_TRUE(fs::exists(log + ".bak") && fs::exists(msg + ".bak")) << "no rotation happened";
    EXPECT_GT(cut_lines_seen, 0) << "no writer was killed in the middle of a line";
    ASSERT_EQ(seqs["mlast"].size(), 10u);
    EXPECT_EQ(seqs["mlast"].back(), 9);
}

// The repair by itself: whoever holds the mutex next ends an unfinished last
// line of the file it writes with the line end it lacks (nothing of it is
// taken away), whether or not the mutex can tell that its last owner died;
// the other file waits for its own next writer. Without a mutex handle
// another writer may be inside its line, so nothing is added.
TEST(LogWriterKilled, NextHolderOfTheMutexEndsAnUnfinishedLine) {
    test::write_fips_setting_on();
    const std::string app = test::scratch_dir() + "/cut";
    set_log_exe_path_for_testing((app + "/host").c_str());
    const os::local_time when{2024, 3, 7, 14, 5, 9, 42};
    set_log_prefix_for_testing(&when, 431, 88);
    const std::string prefix = "2024-03-07 14:05:09.042 [  431,   88] - ";
    fs::create_directories(app + "/logs/fips");
    const std::string log = app + "/logs/fips/CryptdLog.txt", msg = app + "/logs/fips/CryptdMsg.txt";
    os::named_mutex mutex = os::named_mutex::create(kCryptdLogMutexName);
    ASSERT_TRUE(mutex.valid());
    enum class Owner { kDied, kWhole, kNoMutex };
    const std::string long_line = std::string(5000, 'w') + "\r\n", long_cut = std::string(9000, 'c');
    struct Case {
        std::string before;
        Owner owner;
        std::string kept;  // what stands in front of the new line
    } cases[] = {
        {"whole\r\ncut piece", Owner::kDied, "whole\r\ncut piece\r\n"},
        {"cut piece only", Owner::kDied, "cut piece only\r\n"},
        {"whole\r\n", Owner::kDied, "whole\r\n"},
        {"whole\r\ncut piece", Owner::kWhole, "whole\r\ncut piece\r\n"},
        {"whole\r\ncut after CR\r", Owner::kWhole, "whole\r\ncut after CR\r\n"},
        {long_line + long_cut, Owner::kWhole, long_line + long_cut + "\r\n"},
        {long_line + long_line, Owner::kWhole, long_line + long_line},
        {"", Owner::kWhole, ""},
        {"whole\r\nno line end", Owner::kNoMutex, "whole\r\nno line end"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(test::write_file(log, c.before));
        ASSERT_TRUE(test::write_file(msg, c.before));
        if (c.owner == Owner::kDied) {
            pid_t holder = fork();
            if (holder == 0) {
                mutex.wait();
                _exit(0);
            }
            ASSERT_EQ(test::wait_exit(holder), 0);
        }
        test::capture_stdout(
            [&] { CryptdLogWrite(gCryptdLogPath, c.owner == Owner::kNoMutex ? nullptr : &mutex, "next"); });
        EXPECT_EQ(test::read_file(log), c.kept + prefix + "next\r\n") << c.before.substr(0, 40);
        EXPECT_EQ(test::read_file(msg), c.before) << c.before.substr(0, 40);
    }
    set_log_prefix_for_testing(nullptr, 0, 0);
}

}  // namespace
}  // namespace cx
