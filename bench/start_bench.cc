// Process start: a host linked to libcxcrypt.so beside the same host linked
// to libcrypto alone, each started and waited for (fork, exec, exit) ROUNDS
// times, the two interleaved so that the load falls on both alike.
//
//   start_bench [--rounds N] [--before LIBDIR] [OURS PEER]
//
// --before also starts OURS with LD_LIBRARY_PATH=LIBDIR, in the same rounds:
// the host with another build of the library (an earlier one, say). Ends
// with one line
//   result name=process_start rounds=N ours_p50_us=.. ours_p90_us=.. peer_p50_us=.. peer_p90_us=..
//          ours_maps_libssl=0|1 [before_p50_us=.. before_p90_us=.. before_maps_libssl=0|1]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs path with this process's environment plus `extra` ("NAME=value"
// entries), standard output to out_fd when it is not -1.
pid_t spawn(const char *path, const std::vector<std::string> &extra, int out_fd) {
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string &e : extra) putenv(const_cast<char *>(e.c_str()));
        if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
        char *argv[] = {const_cast<char *>(path), nullptr};
        execv(path, argv);
        _exit(127);
    }
    return pid;
}

int g_null = -1;

// Microseconds from fork to the child's end, or -1.
double start_once(const char *path, const std::vector<std::string> &extra) {
    auto t0 = Clock::now();
    pid_t pid = spawn(path, extra, g_null);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// Whether a host maps libssl as soon as it starts: the dynamic loader lists
// what it maps when asked to, and runs nothing of the program.
bool maps_libssl_at_start(const char *path, std::vector<std::string> extra) {
    int out[2];
    if (pipe(out) != 0) return false;
    extra.push_back("LD_TRACE_LOADED_OBJECTS=1");
    pid_t pid = spawn(path, extra, out[1]);
    close(out[1]);
    std::string listing;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) listing.append(buf, static_cast<size_t>(n));
    close(out[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return listing.find("libssl") != std::string::npos;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 2000;
    const char *ours = CXCRYPT_START_HOST;
    const char *peer = CXCRYPT_START_PEER;
    std::vector<std::string> before;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--before") == 0)
            before = {std::string("LD_LIBRARY_PATH=") + argv[i + 1]};
        else
            break;
    }
    if (i + 2 == argc) {
        ours = argv[i];
        peer = argv[i + 1];
    } else if (i != argc || rounds < 1) {
        std::fprintf(stderr, "usage: start_bench [--rounds N] [--before LIBDIR] [OURS PEER]\n");
        return 2;
    }
    // The hosts' own lines are not the figure; their runtime folder and
    // settings store are private, as in every benchmark.
    cx::bench::Scratch scratch("cxcrypt-bench");
    g_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!scratch.isolate() || g_null < 0) return 2;
    std::vector<double> ours_us, peer_us, before_us;
    for (int r = 0; r < rounds; ++r) {
        double a = start_once(ours, {}), b = start_once(peer, {});
        double c = before.empty() ? 0 : start_once(ours, before);
        if (a < 0 || b < 0 || c < 0) {
            std::fprintf(stderr, "start_bench: a host did not run\n");
            return 1;
        }
        ours_us.push_back(a);
        peer_us.push_back(b);
        before_us.push_back(c);
    }
    bool ours_ssl = maps_libssl_at_start(ours, {});
    std::fprintf(stderr, "%s: median %.0f us, p90 %.0f us%s\n%s: median %.0f us, p90 %.0f us\n", ours,
                 percentile(ours_us, 50), percentile(ours_us, 90), ours_ssl ? " (maps libssl)" : "", peer,
                 percentile(peer_us, 50), percentile(peer_us, 90));
    std::printf(
        "result name=process_start rounds=%d ours_p50_us=%.0f ours_p90_us=%.0f peer_p50_us=%.0f "
        "peer_p90_us=%.0f ours_maps_libssl=%d",
        rounds, percentile(ours_us, 50), percentile(ours_us, 90), percentile(peer_us, 50), percentile(peer_us, 90),
        ours_ssl ? 1 : 0);
    if (!before.empty()) {
        bool before_ssl = maps_libssl_at_start(ours, before);
        std::fprintf(stderr, "%s with %s: median %.0f us, p90 %.0f us%s\n", ours, before[0].c_str(),
                     percentile(before_us, 50), percentile(before_us, 90), before_ssl ? " (maps libssl)" : "");
        std::printf(" before_p50_us=%.0f before_p90_us=%.0f before_maps_libssl=%d", percentile(before_us, 50),
                    percentile(before_us, 90), before_ssl ? 1 : 0);
    }
    std::printf("\n");
    return 0;
}
