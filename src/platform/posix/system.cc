/*
 * Answers questions about the process and the machine from Linux system calls, the C library and
 * /proc/self/exe. The path functions work on text alone, apart from the current folder that
 * full_path reads, so they neither need a file to exist nor follow links. The functions share no
 * variables of their own, but secure_env and set_env act on the one environment of the process,
 * which runtime_dir reads afresh at each call. Failure is reported by an empty string, a null
 * pointer or false, depending on the return type.
 */
#include "platform/system.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/byte_order.h"

namespace cx::os {

std::string exe_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminator and cuts a long target without an error, so a completely filled
    // buffer counts as too long: 4095 bytes is the longest path returned.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string dir_of(std::string_view path) { return std::string(path.substr(0, path.rfind('/'))); }

std::string exe_dir() { return dir_of(exe_path()); }

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::string full_path(std::string_view path) {
    std::string base;
    if (path.empty() || path.front() != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) base = cwd;
    }
    // The parts are views into base and path, so both must stay alive and unchanged until out is
    // built.
    std::vector<std::string_view> parts;
    auto split = [&parts](std::string_view s) {
        while (!s.empty()) {
            size_t slash = s.find('/');
            std::string_view part = s.substr(0, slash);
            s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash + 1);
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                // A ".." at the root is dropped. From /a/b, "../c/./d" leaves a, c, d and gives
                // /a/c/d.
                if (!parts.empty()) parts.pop_back();
                continue;
            }
            parts.push_back(part);
        }
    };
    split(base);
    split(path);
    std::string out;
    for (std::string_view part : parts) {
        out.push_back('/');
        out.append(part);
    }
    return out.empty() ? std::string("/") : out;
}

std::string narrow_path(const std::string &path) { return path; }

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint32_t tick_count_ms() {
    timespec ts;
    // CLOCK_BOOTTIME also counts time spent suspended, which CLOCK_MONOTONIC does not. The 32-bit
    // result wraps to 0 after about 49.7 days.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

wall_time now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000000)};
}

local_time to_local(wall_time t) {
    time_t secs = static_cast<time_t>(t.unix_seconds);
    struct tm tm {};
    localtime_r(&secs, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
    return {tm.tm_year + 1900,
            tm.tm_mon + 1,
            tm.tm_mday,
            tm.tm_hour,
            tm.tm_min,
            tm.tm_sec,
            static_cast<int>(t.millisecond)};
}

uint32_t process_id() { return static_cast<uint32_t>(getpid()); }

uint32_t thread_id() { return static_cast<uint32_t>(gettid()); }

bool user_name(char *buf, uint32_t *size) {
    if (buf == nullptr || size == nullptr) return false;
    char scratch[1024];
    passwd pw;
    passwd *found = nullptr;
    if (getpwuid_r(geteuid(), &pw, scratch, sizeof scratch, &found) != 0 || found == nullptr) return false;
    size_t need = std::strlen(found->pw_name) + 1;
    // need includes the terminator: "root" takes 5 bytes. The name lies in scratch, so it must be
    // copied out before returning.
    if (need > *size) return false;
    std::memcpy(buf, found->pw_name, need);
    *size = static_cast<uint32_t>(need);
    return true;
}

bool system_random(void *buf, size_t len) {
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop continues after those already
        // filled.
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void memory_status(unsigned char out[kMemoryStatusLen]) {
    put_le32(out, kMemoryStatusLen);
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return;
    uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    uint64_t total = si.totalram * unit, free = (si.freeram + si.bufferram) * unit;
    uint64_t swap_total = si.totalswap * unit, swap_free = si.freeswap * unit;
    // With 1000 bytes in total and 250 free, the load is 100 - 25 = 75; the test for zero avoids a
    // division by zero.
    uint32_t load = total ? static_cast<uint32_t>(100 - (free * 100) / total) : 0;
    put_le32(out + 4, load);
    put_le64(out + 8, total);
    put_le64(out + 16, free);
    put_le64(out + 24, total + swap_total);
    put_le64(out + 32, free + swap_free);
    // Address space of a 64-bit process as the 47-bit user half.
    put_le64(out + 40, uint64_t{1} << 47);
    put_le64(out + 48, (uint64_t{1} << 47) - total + free);
}

// The pointer leads into the environment, and a later set_env of the same name may invalidate it.
const char *secure_env(const char *name) { return secure_getenv(name); }

bool set_env(const char *name, const char *value) { return setenv(name, value, 1) == 0; }

bool at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
    return pthread_atfork(prepare, parent, child) == 0;
}

std::string runtime_dir() {
    const char *dir = secure_env("CXCRYPT_RUNTIME_DIR");
    // An empty variable counts as unset.
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/run/calyxo");
}

}  // namespace cx::os
