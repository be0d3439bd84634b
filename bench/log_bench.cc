// The cost of one diagnostic line beside a plain open-append-close of the
// same bytes, and lines per second with four writer processes beside four
// processes appending without the lock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "log/internal.h"

namespace {

constexpr char kLine[] = "CryptdGetRandomBytes(pBuf=00007FFDE1C2A3B0, bufSize=32, rbgOptions=0, "
                         "timeoutMilliseconds=5000)=0\n";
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

void plain_append(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    if (write(fd, bytes.data(), bytes.size()) < 0) std::perror("write");
    close(fd);
}

void BM_LogLine(benchmark::State &state) {
    for (auto _ : state) cx::CryptdLogA(kLine);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine);

void BM_PlainAppend(benchmark::State &state) {
    std::string path = g_dir + "/plain.txt", bytes = stored_line();
    int64_t n = 0;
    for (auto _ : state) {
        plain_append(path, bytes);
        if (++n % 10000 == 0) unlink(path.c_str());  // keep it near the log's size
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainAppend);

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

void BM_PlainAppendFourProcesses(benchmark::State &state) {
    std::string path = g_dir + "/plain4.txt", bytes = stored_line();
    four_processes(state, [&] { plain_append(path, bytes); });
    unlink(path.c_str());
}
BENCHMARK(BM_PlainAppendFourProcesses)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    // A private settings store with the FIPS setting on, a private runtime
    // folder for the log mutex, and the files in a scratch folder.
    char tmpl[] = "/tmp/cxcrypt-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    g_dir = tmpl;
    std::filesystem::create_directories(g_dir + "/run");
    std::ofstream(g_dir + "/hklm.reg") << "Windows Registry Editor Version 5.00\r\n\r\n"
                                          "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
                                          "\"enabled\"=dword:00000001\r\n";
    setenv("CXCRYPT_REGISTRY", (g_dir + "/hklm.reg").c_str(), 1);
    setenv("CXCRYPT_RUNTIME_DIR", (g_dir + "/run").c_str(), 1);
    cx::set_log_exe_path_for_testing((g_dir + "/app/bench").c_str());
    cx::CryptdLogInit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
