// Several processes writing the diagnostic files: one mutex across
// executables in different folders, a holder killed with the lock, and many
// writers through rotation.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/internal.h"
#include "platform/system.h"
#include "support/child.h"
#include "support/files.h"
#include "support/test_main.h"

namespace cx {
namespace {

namespace fs = std::filesystem;

using test::read_file;

// The exit status of a writer killed by kill_writer.
constexpr int kKilledStatus = 128 + 9;

#ifdef _WIN32
// A running log_writer with its standard output on a pipe.
struct Writer {
    void *process = nullptr;
    int out = -1;
};

Writer start(const std::string &program, const std::vector<std::string> &args) {
    Writer w;
    w.process = test::start_program(program, args, &w.out);
    return w;
}

test::ChildResult finish(Writer w) {
    test::ChildResult r;
    char buf[4096];
    for (int n; (n = _read(w.out, buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    _close(w.out);
    WaitForSingleObject(w.process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(w.process, &code);
    CloseHandle(w.process);
    r.exit_code = static_cast<int>(code);
    return r;
}

void kill_writer(const Writer &w) { TerminateProcess(w.process, kKilledStatus); }
bool exited(const Writer &w) { return WaitForSingleObject(w.process, 0) == WAIT_OBJECT_0; }
#else
// A running log_writer with its standard output on a pipe.
struct Writer {
    pid_t pid = -1;
    int out = -1;
};

Writer start(const std::string &program, const std::vector<std::string> &args) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    return {pid, fds[0]};
}

test::ChildResult finish(Writer w) {
    test::ChildResult r;
    char buf[4096];
    for (ssize_t n; (n = read(w.out, buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    close(w.out);
    int status = 0;
    waitpid(w.pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

void kill_writer(const Writer &w) { kill(w.pid, SIGKILL); }
// Whether it has ended; it stays a zombie for finish() to collect.
bool exited(const Writer &w) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(w.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == w.pid;
}
#endif

// The local time now as a line prefix starts ("2024-03-07 14:05:09.042").
std::string local_stamp() {
    os::local_time t = os::to_local(os::now());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond);
    return buf;
}

class LogProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_settings_store(
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
            "\"enabled\"=dword:00000001\r\n");
    }

    // A copy of the writer in a folder of its own, which picks its files.
    std::string install(const std::string &folder) {
        std::string dir = test::scratch_dir() + "/" + folder;
        fs::create_directories(dir);
        std::string program = dir + "/" + fs::path(LOG_WRITER_PATH).filename().string();
        fs::copy_file(LOG_WRITER_PATH, program, fs::copy_options::overwrite_existing);
        return program;
    }
    // A writer that holds the log mutex until it is killed (out < 0: it
    // did not get there).
    static Writer start_holder(const std::string &program) {
        Writer holder = start(program, {"hold"});
        char line[5] = {};
        if (holder.out >= 0 && read(holder.out, line, 5) == 5 && std::string(line, 5) == "held\n") return holder;
        kill_writer(holder);
        finish(holder);
        return {};
    }
    static std::string log_of(const std::string &program) {
        return fs::path(program).parent_path().string() + "/logs/fips/CryptdLog.txt";
    }
};

TEST_F(LogProcesses, ExecutablesInTwoFoldersWriteTheirOwnFilesUnderOneMutex) {
    std::string a = install("a"), b = install("b");
    os::named_mutex mutex = os::named_mutex::create(kCryptdLogMutexName);
    ASSERT_TRUE(mutex.valid());
    ASSERT_EQ(mutex.wait(), os::wait_result::signalled);
    Writer wa = start(a, {"log", "from a"});
    Writer wb = start(b, {"log", "from b"});
    // Each makes its folder just before it waits for the lock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!fs::exists(fs::path(log_of(a)).parent_path()) || !fs::exists(fs::path(log_of(b)).parent_path())) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(fs::exists(log_of(a)));
    EXPECT_FALSE(fs::exists(log_of(b)));
    // Their lines carry the time they got the mutex, not a time before.
    const std::string released = local_stamp();
    ASSERT_TRUE(mutex.release());
    auto ra = finish(wa), rb = finish(wb);
    EXPECT_EQ(ra.exit_code, 0);
    EXPECT_EQ(rb.exit_code, 0);
    EXPECT_EQ(ra.out + rb.out, "");
    std::string la = read_file(log_of(a)), lb = read_file(log_of(b));
    EXPECT_NE(la.find("from a\r\n"), std::string::npos);
    EXPECT_NE(lb.find("from b\r\n"), std::string::npos);
    EXPECT_EQ(la.find("from b"), std::string::npos);
    EXPECT_EQ(lb.find("from a"), std::string::npos);
    EXPECT_GE(la.substr(0, released.size()), released) << la;
    EXPECT_GE(lb.substr(0, released.size()), released) << lb;
}

// A holder that never lets go, as another account may hold the lock, delays
// the next writer only for the bound: it says it could not lock and writes
// its line. Once the holder is killed, writers go on as before.
TEST_F(LogProcesses, HolderDelaysOthersOnlyForTheBoundAndNotAtAllOnceKilled) {
    // Held open, as cxcryptd holds it: a Windows object goes with its last handle.
    os::named_mutex kept = os::named_mutex::create(kCryptdLogMutexName);
    ASSERT_TRUE(kept.valid());
    std::string program = install("app");
    Writer holder = start_holder(program);
    ASSERT_GE(holder.out, 0);

    Writer past = start(program, {"log", "past the holder"});
    // Far beyond the bound: the writer must end, however loaded the machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exited(past) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool ended = exited(past);
    if (!ended) kill_writer(past);
    auto r = finish(past);
    kill_writer(holder);
    EXPECT_EQ(finish(holder).exit_code, kKilledStatus);
    ASSERT_TRUE(ended) << "the writer still waits for the mutex";
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "CryptdMutexLock(): Can't lock.\n");
    EXPECT_NE(read_file(log_of(program)).find(" - past the holder\r\n"), std::string::npos);

    auto next = test::run_program(program, {"log", "after the holder died"});
    EXPECT_EQ(next.exit_code, 0);
    // Where the mutex can tell that its owner died, the next writer says so.
    EXPECT_TRUE(next.out.empty() || next.out == "CryptdMutexLock(): Can't lock.\n") << next.out;
    EXPECT_NE(read_file(log_of(program)).find(" - after the holder died\r\n"), std::string::npos);
    // The mutex is whole again for the writer after.
    auto later = test::run_program(program, {"log", "later"});
    EXPECT_EQ(later.exit_code, 0);
    EXPECT_EQ(later.out, "");
}

// Lines of log_writer many: "w PID THREAD INDEX" and 32 dots, behind a prefix
// that names the same process.
struct ParsedLines {
    std::map<std::pair<unsigned, int>, std::vector<int>> indices;  // (pid, thread) -> indices
    int bad = 0;
};

void parse_lines(const std::string &data, ParsedLines &out) {
    static const std::regex line(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[ *(\\d+), *\\d+\\] - "
        "w (\\d+) (\\d+) (\\d+) \\.{32}");
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find("\r\n", pos);
        if (end == std::string::npos) {
            ++out.bad;
            break;
        }
        std::smatch m;
        std::string text = data.substr(pos, end - pos);
        if (std::regex_match(text, m, line) && m[1] == m[2]) {
            out.indices[{std::stoul(m[2]), std::stoi(m[3])}].push_back(std::stoi(m[4]));
        } else {
            ++out.bad;
        }
        pos = end + 2;
    }
}

TEST_F(LogProcesses, ManyWritersKeepEveryLineWholeAndInOrder) {
    constexpr int kProcesses = 8, kThreads = 4;
    struct Case {
        int lines;
        bool rotates;
    } cases[] = {{300, false}, {2000, true}};
    for (const Case &c : cases) {
        std::string program = install("many" + std::to_string(c.lines));
        std::vector<Writer> writers;
        for (int p = 0; p < kProcesses; ++p)
            writers.push_back(start(program, {"many", std::to_string(kThreads), std::to_string(c.lines)}));
        for (Writer &w : writers) {
            auto r = finish(w);
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.out, "");
        }
        std::string log = log_of(program);
        EXPECT_EQ(fs::exists(log + ".bak"), c.rotates) << c.lines;
        ParsedLines parsed;
        parse_lines(read_file(log + ".bak"), parsed);
        parse_lines(read_file(log), parsed);
        EXPECT_EQ(parsed.bad, 0) << c.lines;
        // Through rotation, the lines of writers that finished early may all
        // have gone with older generations.
        if (c.rotates) {
            ASSERT_GE(parsed.indices.size(), 1u);
        } else {
            ASSERT_EQ(parsed.indices.size(), static_cast<size_t>(kProcesses * kThreads));
        }
        for (const auto &[writer, seen] : parsed.indices) {
            // Backup then file hold each writer's latest lines: an unbroken
            // run that ends with its last line (all of them below the threshold).
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back(), c.lines - 1);
            for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1);
            if (!c.rotates) {
                EXPECT_EQ(seen.size(), static_cast<size_t>(c.lines));
            }
        }
        if (c.rotates) {
            EXPECT_GT(fs::file_size(log + ".bak"), kCryptdLogRotateLen);
        }
    }
}

}  // namespace
}  // namespace cx
