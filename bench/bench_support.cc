/*
 * Gives benchmark programs a disposable environment and a server to measure against. Scratch owns
 * a temporary folder and can point the process environment into it; since children inherit that
 * environment, isolation has to come before they are started. PeerProcess forks and executes the
 * pipe server, then waits on its standard output for a readiness line, after which bare_round_trip
 * can connect to the same socket path.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/byte_order.h"

namespace cx::bench {

Scratch::Scratch(const char *prefix) {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    tmpl += '/';
    tmpl += prefix;
    tmpl += "-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl then holds the real name. On failure path_ stays
    // empty, which the destructor and isolate() both test.
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

Scratch::~Scratch() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool Scratch::isolate() const {
    std::error_code ec;
    if (path_.empty() || !std::filesystem::create_directories(path_ + "/run", ec)) return false;
    return setenv("CXCRYPT_RUNTIME_DIR", (path_ + "/run").c_str(), 1) == 0 &&
           setenv("CXCRYPT_REGISTRY", (path_ + "/hklm.reg").c_str(), 1) == 0;
}

bool PeerProcess::start(const std::string &socket_path, int threads, const std::string &ready_event) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = {CXCRYPT_PIPE_PEER_PATH, socket_path, std::to_string(threads)};
    if (!ready_event.empty()) args.push_back(ready_event);
    pid_ = fork();
    if (pid_ == 0) {
        // The duplicate does not inherit O_CLOEXEC, so standard output survives execv while both
        // original pipe ends close.
        dup2(out[1], STDOUT_FILENO);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held this write end, a peer that died early would never show up as end of
    // file.
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        return false;
    }
    // Its one line says it accepts; end of file says it failed.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
        // Recomputed on each pass, so output arriving in pieces cannot stretch the 10 seconds.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[64];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    return line == "listening\n";
}

PeerProcess::~PeerProcess() {
    // The guard matters: kill() with -1 would signal every process this one may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

bool bare_round_trip(const std::string &path, uint32_t count, unsigned char *reply, size_t reply_cap) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
    unsigned char request[12] = {};
    put_le32(request, 4);
    put_le32(request + 4, count);
    // A count of 32 must bring exactly 44 bytes. The socket keeps message boundaries, so one spare
    // byte in the buffer makes a longer reply return 45 instead of being cut to a matching size.
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              send(fd, request, sizeof request, MSG_NOSIGNAL) == 12 &&
              recv(fd, reply, reply_cap, 0) == static_cast<ssize_t>(12 + count);
    close(fd);
    return ok;
}

std::vector<char *> with_default_flags(int &argc, char **argv, std::initializer_list<const char *> defaults) {
    std::vector<char *> args(argv, argv + argc);
    std::vector<char *> flags;
    for (const char *d : defaults) flags.push_back(const_cast<char *>(d));
    args.insert(args.begin() + 1, flags.begin(), flags.end());
    argc = static_cast<int>(args.size());
    // Added after argc is taken, so the terminator is not counted: a program name, one caller flag
    // and four defaults give argc 6 and seven entries.
    args.push_back(nullptr);
    return args;
}

double load_average() {
    double load[1];
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

}  // namespace cx::bench
