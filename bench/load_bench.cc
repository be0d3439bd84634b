// Load figures: many processes of several threads each against one cxcryptd
// (requests served, failures, median and 99th-percentile latency), and as
// many writing the diagnostic files (lines per second, every line counted and
// checked afterwards: none lost, none torn).
//
//   load_bench [--seconds N] [--processes P] [--threads T] [--bytes B] [--only daemon|log]
//
// Besides the readable summary, each run ends with one line per load, of
// space-separated key=value fields after the word "result":
//   result name=load_daemon processes=16 threads=4 seconds=30 bytes=32 served=N failures=N
//          rate_per_s=N p50_us=N p99_us=N max_us=N
//   result name=load_log processes=16 threads=4 seconds=30 written=N found=N lost=N torn=N
//          rate_per_s=N rotations=N peer_rate_per_s=0
// and the same for one thread in each of 4 and 16 processes (load_log_4,
// load_log_16), whose peer_rate_per_s is that of plain appends under one
// shared flock.
// Runs as root (the daemon's account), in a private runtime folder and
// settings store of its own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cryptd/internal.h"
#include "log/internal.h"
#include "platform/named_object.h"
#include "bench_support.h"
#include "support/daemon_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    int seconds = 30;
    int processes = 16;
    int threads = 4;
    int bytes = 32;
    std::string only;
};

bool parse_options(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        std::string v = argv[++i];
        if (a == "--seconds")
            o.seconds = std::atoi(v.c_str());
        else if (a == "--processes")
            o.processes = std::atoi(v.c_str());
        else if (a == "--threads")
            o.threads = std::atoi(v.c_str());
        else if (a == "--bytes")
            o.bytes = std::atoi(v.c_str());
        else if (a == "--only" && (v == "daemon" || v == "log"))
            o.only = v;
        else
            return false;
    }
    return o.seconds > 0 && o.processes > 0 && o.threads > 0 && o.bytes > 0 &&
           o.bytes <= cx::kCryptdRandomChunkMax;
}

// Forks the workers; each waits for the start signal, runs body(process) and
// exits with its status. Returns once all have ended; false if any failed.
template <typename Body>
bool run_processes(int count, Body body) {
    std::fflush(stdout);  // nothing buffered is written twice by the workers
    int go[2];
    if (pipe(go) != 0) return false;
    std::vector<pid_t> pids;
    for (int p = 0; p < count; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(3);
            std::fflush(stdout);
            _exit(body(p));
        }
        pids.push_back(pid);
    }
    close(go[0]);
    // All start together, once every one of them is forked.
    std::string starts(static_cast<size_t>(count), 'g');
    bool ok = write(go[1], starts.data(), starts.size()) == static_cast<ssize_t>(starts.size());
    close(go[1]);
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return ok;
}

std::string scratch;

// --- cxcryptd under load ---

int daemon_worker(int process, const Options &o) {
    auto deadline = Clock::now() + std::chrono::seconds(o.seconds);
    std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(o.threads));
    std::vector<uint64_t> failures(static_cast<size_t>(o.threads), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<unsigned char> buf(static_cast<size_t>(o.bytes));
            auto &mine = latencies[static_cast<size_t>(t)];
            mine.reserve(1 << 16);
            while (Clock::now() < deadline) {
                auto t0 = Clock::now();
                int32_t r = cx::CryptdGetRandomBytes(buf.data(), o.bytes, 0, cx::kCryptdDefaultTimeoutMs);
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
                if (r == o.bytes)
                    mine.push_back(static_cast<uint32_t>(us));
                else
                    ++failures[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread &t : threads) t.join();
    std::ofstream out(scratch + "/daemon." + std::to_string(process), std::ios::binary);
    uint64_t failed = 0;
    for (uint64_t f : failures) failed += f;
    out.write(reinterpret_cast<const char *>(&failed), sizeof failed);
    for (const auto &mine : latencies)
        out.write(reinterpret_cast<const char *>(mine.data()),
                  static_cast<std::streamsize>(mine.size() * sizeof(uint32_t)));
    return out ? 0 : 1;
}

bool daemon_load(const Options &o) {
    cx::test::DaemonProcess daemon;
    if (!daemon.start()) {
        std::fprintf(stderr, "load_bench: cxcryptd did not start (run as root)\n");
        return false;
    }
    bool workers_ok = run_processes(o.processes, [&](int p) { return daemon_worker(p, o); });
    std::vector<uint32_t> all;
    uint64_t failures = 0;
    for (int p = 0; p < o.processes; ++p) {
        std::string path = scratch + "/daemon." + std::to_string(p);
        std::ifstream in(path, std::ios::binary);
        uint64_t failed = 0;
        in.read(reinterpret_cast<char *>(&failed), sizeof failed);
        failures += failed;
        uint32_t us;
        while (in.read(reinterpret_cast<char *>(&us), sizeof us)) all.push_back(us);
        fs::remove(path);
    }
    int stopped = daemon.stop();
    auto pct = [&all](double q) -> uint32_t {
        if (all.empty()) return 0;
        size_t k = std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())));
        std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
        return all[k];
    };
    uint32_t p50 = pct(0.50), p99 = pct(0.99);
    uint32_t max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    uint64_t served = all.size();
    uint64_t rate = served / static_cast<uint64_t>(o.seconds);
    std::printf(
        "cxcryptd: %d processes x %d threads, %d s, %d-byte requests\n"
        "  served %llu (%llu/s), failures %llu, latency median %u us, 99th percentile %u us, "
        "max %u us\n",
        o.processes, o.threads, o.seconds, o.bytes, static_cast<unsigned long long>(served),
        static_cast<unsigned long long>(rate), static_cast<unsigned long long>(failures), p50, p99, max);
    std::printf(
        "result name=load_daemon processes=%d threads=%d seconds=%d bytes=%d served=%llu failures=%llu "
        "rate_per_s=%llu p50_us=%u p99_us=%u max_us=%u\n",
        o.processes, o.threads, o.seconds, o.bytes, static_cast<unsigned long long>(served),
        static_cast<unsigned long long>(failures), static_cast<unsigned long long>(rate), p50, p99, max);
    return workers_ok && stopped == 0 && failures == 0;
}

// --- diagnostic files under load ---

constexpr char kDots[] = "................................";

const std::string &app_exe() {
    static const std::string path = scratch + "/app/load_bench";
    return path;
}

// One load on the log files: its shape, and the result line's name.
struct LogRun {
    const char *name;
    int processes, threads, seconds;
};

int log_worker(const LogRun &run) {
    cx::set_log_exe_path_for_testing(app_exe().c_str());
    cx::CryptdLogInit();
    auto deadline = Clock::now() + std::chrono::seconds(run.seconds);
    std::vector<long> written(static_cast<size_t>(run.threads), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < run.threads; ++t) {
        threads.emplace_back([&, t] {
            long seq = 0;
            while (Clock::now() < deadline) {
                cx::CryptdLogPrintfA("L %u %d %ld %s", getpid(), t, seq, kDots);
                ++seq;
            }
            written[static_cast<size_t>(t)] = seq;
        });
    }
    for (std::thread &t : threads) t.join();
    long total = 0;
    for (long w : written) total += w;
    std::ofstream(scratch + "/log." + std::to_string(getpid())) << total << "\n";
    std::fflush(stdout);  // what the writer printed (a wait that timed out)
    return 0;
}

// Every line of the files, checked: a whole prefixed line of a worker, in
// order within its thread.
struct LineCheck {
    std::map<std::pair<unsigned, int>, long> next;  // (pid, thread) -> next expected sequence number
    uint64_t found = 0, torn = 0, out_of_order = 0;
    std::string first_torn;  // where, and its start

    void file(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string data = ss.str();
        size_t pos = 0;
        while (pos < data.size()) {
            size_t end = data.find("\r\n", pos);
            if (end == std::string::npos) {
                note_torn(path, pos, std::string_view(data).substr(pos));
                break;
            }
            if (!line(std::string_view(data).substr(pos, end - pos)))
                note_torn(path, pos, std::string_view(data).substr(pos, end - pos));
            pos = end + 2;
        }
    }

    void note_torn(const std::string &path, size_t pos, std::string_view text) {
        if (torn++ == 0)
            first_torn = path + " at " + std::to_string(pos) + ": \"" + std::string(text.substr(0, 80)) + "\"";
    }

    // False for a line not of the workers' form.
    bool line(std::string_view text) {
        // "YYYY-MM-DD HH:MM:SS.mmm [  pid,  tid] - L pid t seq ........"
        size_t dash = text.find("] - L ");
        unsigned prefix_pid = 0, pid = 0;
        int t = -1;
        long seq = -1;
        char dots[40] = {};
        std::string s(text);
        if (s.size() < 24 || s[4] != '-' || s[23] != ' ' || dash == std::string::npos ||
            std::sscanf(s.c_str() + 24, "[%u,", &prefix_pid) != 1 ||
            std::sscanf(s.c_str() + dash + 6, "%u %d %ld %39s", &pid, &t, &seq, dots) != 4 || pid != prefix_pid ||
            std::string(dots) != std::string(kDots))
            return false;
        long &expected = next[{pid, t}];
        if (seq != expected) ++out_of_order;
        expected = seq + 1;
        ++found;
        return true;
    }
};

// The files of a run's workers: their line counts, and the files they wrote.
void clear_log_run() {
    std::error_code ec;
    fs::remove_all(scratch + "/app/logs", ec);
    for (const auto &entry : fs::directory_iterator(scratch))
        if (entry.path().filename().string().rfind("log.", 0) == 0) fs::remove(entry.path(), ec);
}

uint64_t written_by_workers() {
    uint64_t written = 0;
    for (const auto &entry : fs::directory_iterator(scratch)) {
        if (entry.path().filename().string().rfind("log.", 0) != 0) continue;
        uint64_t n = 0;
        std::ifstream(entry.path()) >> n;
        written += n;
    }
    return written;
}

// The peer of the single-threaded runs: each process appends lines of the
// same form (a fixed prefix in place of the time stamp) to one file under one
// shared flock, with an open, a write and a close per line.
int locked_append_worker(const LogRun &run) {
    const std::string path = scratch + "/plain.txt";
    int lock = open((scratch + "/plain.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return 1;
    auto deadline = Clock::now() + std::chrono::seconds(run.seconds);
    const unsigned pid = static_cast<unsigned>(getpid());
    long seq = 0;
    char line[160];
    while (Clock::now() < deadline) {
        int n = std::snprintf(line, sizeof line, "2026-12-24 12:00:00.000 [%5u,%5u] - L %u 0 %ld %s\r\n", pid, pid,
                              pid, seq, kDots);
        if (flock(lock, LOCK_EX) != 0) return 1;
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && write(fd, line, static_cast<size_t>(n)) == n;
        if (fd >= 0) close(fd);
        flock(lock, LOCK_UN);
        if (!ok) return 1;
        ++seq;
    }
    std::ofstream(scratch + "/log." + std::to_string(pid)) << seq << "\n";
    return 0;
}

// Lines per second of the single-threaded peer, every line checked; 0 when
// one was lost or torn.
uint64_t locked_append_rate(const LogRun &run) {
    clear_log_run();
    std::error_code ec;
    fs::remove(scratch + "/plain.txt", ec);
    auto t0 = Clock::now();
    bool ok = run_processes(run.processes, [&](int) { return locked_append_worker(run); });
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    LineCheck check;
    check.file(scratch + "/plain.txt");
    fs::remove(scratch + "/plain.txt", ec);
    uint64_t written = written_by_workers();
    if (!ok || check.torn != 0 || check.found != written) return 0;
    return static_cast<uint64_t>(static_cast<double>(check.found) / std::min<double>(elapsed, run.seconds));
}

bool log_load(const LogRun &run, uint64_t peer_rate = 0) {
    clear_log_run();
    const std::string store = std::getenv("CXCRYPT_REGISTRY");
    std::ofstream(store) << "Windows Registry Editor Version 5.00\r\n\r\n"
                            "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
                            "\"enabled\"=dword:00000001\r\n";
    fs::create_directories(scratch + "/app");
    // The log mutex, made here as the daemon would.
    cx::os::named_mutex mutex = cx::os::named_mutex::create(cx::kCryptdLogMutexName);
    if (!mutex.valid()) {
        std::fprintf(stderr, "load_bench: cannot create the log mutex\n");
        return false;
    }
    const std::string log = scratch + "/app/logs/fips/CryptdLog.txt";
    // The writer keeps one backup generation. Each one is hard-linked aside
    // as soon as it appears (a rotation comes only a megabyte later), so
    // that every line can be counted; taking the log mutex for this instead
    // would starve behind the writers.
    std::atomic<bool> done{false};
    LineCheck check;
    uint64_t rotations = 0;
    ino_t last_backup = 0;
    auto take_backup = [&](int generation) {
        struct stat st {};
        if (stat((log + ".bak").c_str(), &st) != 0 || st.st_ino == last_backup) return false;
        std::string aside = log + ".gen" + std::to_string(generation);
        if (link((log + ".bak").c_str(), aside.c_str()) != 0 || stat(aside.c_str(), &st) != 0) return false;
        last_backup = st.st_ino;
        check.file(aside);
        fs::remove(aside);
        ++rotations;
        return true;
    };
    std::thread archiver([&] {
        for (int generation = 0; !done.load();) {
            if (take_backup(generation)) ++generation;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto t0 = Clock::now();
    bool workers_ok = run_processes(run.processes, [&](int) { return log_worker(run); });
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    archiver.join();
    take_backup(-1);
    check.file(log);
    uint64_t written = written_by_workers();
    uint64_t lost = written > check.found ? written - check.found : 0;
    uint64_t rate =
        static_cast<uint64_t>(static_cast<double>(check.found) / std::min<double>(elapsed, run.seconds));
    std::printf(
        "log files: %d processes x %d threads, %d s\n"
        "  %llu lines written, %llu found (%llu/s), lost %llu, torn %llu, out of order %llu, "
        "%llu rotations\n",
        run.processes, run.threads, run.seconds, static_cast<unsigned long long>(written),
        static_cast<unsigned long long>(check.found), static_cast<unsigned long long>(rate),
        static_cast<unsigned long long>(lost), static_cast<unsigned long long>(check.torn),
        static_cast<unsigned long long>(check.out_of_order), static_cast<unsigned long long>(rotations));
    if (check.torn != 0) std::printf("  first torn line: %s\n", check.first_torn.c_str());
    if (peer_rate != 0)
        std::printf("  plain appends under one shared flock: %llu lines/s\n",
                    static_cast<unsigned long long>(peer_rate));
    std::printf(
        "result name=%s processes=%d threads=%d seconds=%d written=%llu found=%llu lost=%llu "
        "torn=%llu rate_per_s=%llu rotations=%llu peer_rate_per_s=%llu\n",
        run.name, run.processes, run.threads, run.seconds, static_cast<unsigned long long>(written),
        static_cast<unsigned long long>(check.found), static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(check.torn), static_cast<unsigned long long>(rate),
        static_cast<unsigned long long>(rotations), static_cast<unsigned long long>(peer_rate));
    return workers_ok && lost == 0 && check.torn == 0 && check.out_of_order == 0 && written == check.found;
}

// The main load, then single-threaded writers in 4 and 16 processes beside
// the peer, each run kept short.
bool log_loads(const Options &o) {
    bool ok = log_load({"load_log", o.processes, o.threads, o.seconds});
    const int seconds = std::min(o.seconds, 5);
    for (auto [name, processes] : {std::pair{"load_log_4", 4}, std::pair{"load_log_16", 16}}) {
        LogRun run{name, processes, 1, seconds};
        uint64_t peer = locked_append_rate(run);
        ok = log_load(run, peer) && peer != 0 && ok;
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse_options(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: load_bench [--seconds N] [--processes P] [--threads T] [--bytes B] "
                     "[--only daemon|log]\n");
        return 2;
    }
    cx::bench::Scratch folder("cxcrypt-load");
    if (!folder.isolate()) return 2;
    scratch = folder.path();
    std::fflush(stdout);
    bool ok = true;
    if (o.only.empty() || o.only == "daemon") ok = daemon_load(o) && ok;
    if (o.only.empty() || o.only == "log") ok = log_loads(o) && ok;
    return ok ? 0 : 1;
}
