// The cost of one diagnostic line beside what a user would write for the
// same shared file: an open-append-close of the same bytes under one flock()
// per line, and (for scale) an append to a file kept open; and four writer
// processes beside four doing the open-append-close under one shared flock().
//
// The writer derives its folder from the real executable's path, so the
// program copies itself into a scratch folder below TMPDIR and runs the copy:
// the files land there, and every cost of a host's line is counted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/internal.h"

namespace {

namespace fs = std::filesystem;

constexpr char kLine[] =
    "CryptdGetRandomBytes(pBuf=00007FFDE1C2A3B0, bufSize=32, rbgOptions=0, "
    "timeoutMilliseconds=5000)=0\n";
// Set in the copy's environment: the scratch folder it runs in.
constexpr char kScratchVar[] = "CXCRYPT_LOG_BENCH_SCRATCH";
std::string g_dir;

// The same bytes that the log writer stores for kLine.
std::string stored_line() {
    char prefix[96];
    std::string line(prefix, cx::CryptdLogFormatPrefix(prefix, sizeof prefix));
    for (const char *p = kLine; *p != '\0'; ++p) {
        if (*p == '\n') line += '\r';
        line += *p;
    }
    return line;
}

// The peer: the lock file beside the file, taken around each line's open,
// write and close.
void locked_append(int lock, const std::string &path, const std::string &bytes) {
    if (flock(lock, LOCK_EX) != 0) return;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, bytes.data(), bytes.size()) < 0) std::perror("write");
        close(fd);
    }
    flock(lock, LOCK_UN);
}

int open_lock(const std::string &folder) {
    return open((folder + "/logs/fips/peer.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
}

void BM_LogLine(benchmark::State &state) {
    for (auto _ : state) cx::CryptdLogA(kLine);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine);

// The peers' appends go to a file beside the log: the same path walk.
void locked_appends(benchmark::State &state, const std::string &folder) {
    std::string path = folder + "/logs/fips/peer.txt", bytes = stored_line();
    int lock = open_lock(folder);
    int64_t n = 0;
    for (auto _ : state) {
        locked_append(lock, path, bytes);
        if (++n % 10000 == 0) unlink(path.c_str());  // keep it near the log's size
    }
    close(lock);
    state.SetItemsProcessed(state.iterations());
}

void BM_LockedAppend(benchmark::State &state) { locked_appends(state, g_dir + "/app"); }
BENCHMARK(BM_LockedAppend);

// A file kept open, appended to without a lock: what a line could cost if
// it kept a descriptor in the host between lines.
void BM_KeptOpenAppend(benchmark::State &state) {
    std::string path = g_dir + "/app/logs/fips/kept.txt", bytes = stored_line();
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    int64_t n = 0;
    for (auto _ : state) {
        if (write(fd, bytes.data(), bytes.size()) < 0) std::perror("write");
        if (++n % 10000 == 0 && ftruncate(fd, 0) != 0) std::perror("ftruncate");
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeptOpenAppend);

// As a package installs it: the executable's logs folder a link to a folder
// elsewhere (both root's, writable by no one else). The writer is pointed at
// an executable path in that layout for the run; it keeps its paths the same
// way for either.
void BM_LogLineThroughLink(benchmark::State &state) {
    cx::set_log_exe_path_for_testing((g_dir + "/linked/log_bench").c_str());
    for (auto _ : state) cx::CryptdLogA(kLine);
    state.SetItemsProcessed(state.iterations());
    cx::set_log_exe_path_for_testing(nullptr);
}
BENCHMARK(BM_LogLineThroughLink);

void BM_LockedAppendThroughLink(benchmark::State &state) { locked_appends(state, g_dir + "/linked"); }
BENCHMARK(BM_LockedAppendThroughLink);

constexpr int kWriters = 4, kLinesEach = 5000;

template <typename Body>
void four_processes(benchmark::State &state, Body body) {
    for (auto _ : state) {
        pid_t pids[kWriters];
        for (pid_t &pid : pids) {
            pid = fork();
            if (pid == 0) {
                for (int i = 0; i < kLinesEach; ++i) body();
                _exit(0);
            }
        }
        for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
    state.SetItemsProcessed(state.iterations() * kWriters * kLinesEach);
}

void BM_LogLineFourProcesses(benchmark::State &state) {
    four_processes(state, [] { cx::CryptdLogA(kLine); });
}
BENCHMARK(BM_LogLineFourProcesses)->UseRealTime()->Unit(benchmark::kMillisecond);

// One lock file for the four; each process takes it through a descriptor
// of its own, as separate programs would.
void BM_LockedAppendFourProcesses(benchmark::State &state) {
    std::string path = g_dir + "/app/logs/fips/peer4.txt", bytes = stored_line();
    four_processes(state, [&] {
        static int lock = open_lock(g_dir + "/app");
        locked_append(lock, path, bytes);
    });
    unlink(path.c_str());
}
BENCHMARK(BM_LockedAppendFourProcesses)->UseRealTime()->Unit(benchmark::kMillisecond);

// Copies this program into a new folder below TMPDIR and runs the copy with
// the same arguments; the folder goes when it is done.
int run_copy(char **argv) {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/cxcrypt-log-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("log_bench: mkdtemp");
        return 1;
    }
    const std::string dir = tmpl, copy = dir + "/app/log_bench";
    std::error_code ec;
    fs::create_directories(dir + "/app", ec);
    fs::copy_file("/proc/self/exe", copy, ec);
    int status = -1;
    if (!ec) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv(kScratchVar, dir.c_str(), 1);
            execv(copy.c_str(), argv);
            _exit(127);
        }
        if (pid > 0) waitpid(pid, &status, 0);
    } else {
        std::fprintf(stderr, "log_bench: cannot copy the program: %s\n", ec.message().c_str());
    }
    fs::remove_all(dir, ec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const char *scratch = getenv(kScratchVar);
    if (scratch == nullptr) return run_copy(argv);
    // A private settings store with the FIPS setting on and a private runtime
    // folder for the log mutex; the files go to app/logs/fips.
    g_dir = scratch;
    fs::create_directories(g_dir + "/run/global");
    std::ofstream(g_dir + "/hklm.reg") << "Windows Registry Editor Version 5.00\r\n\r\n"
                                          "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
                                          "\"enabled\"=dword:00000001\r\n";
    setenv("CXCRYPT_REGISTRY", (g_dir + "/hklm.reg").c_str(), 1);
    setenv("CXCRYPT_RUNTIME_DIR", (g_dir + "/run").c_str(), 1);
    // The mutex exists before the writers start, as the daemon makes it.
    cx::CryptdLogInit();
    fs::create_directories(g_dir + "/app/logs/fips");
    fs::create_directories(g_dir + "/linked");
    fs::create_directories(g_dir + "/var-log/fips");
    fs::create_symlink(g_dir + "/var-log", g_dir + "/linked/logs");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
