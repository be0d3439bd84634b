// The writer of the diagnostic files, their paths and their mutex.
//
// Each line opens its file, writes and closes it again, so that nothing of
// the writer's stays open in a host between lines. The paths are derived
// once from the executable's path (which does not change while the process
// runs) and the line's text is put together before the mutex is taken; its
// time is read with the mutex held, so that the lines of every writer stand
// in the order of their times.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "frame/internal.h"
#include "log/internal.h"
#include "platform/files.h"
#include "settings/internal.h"
#include "text/utf.h"

namespace cx {

char16_t *gCryptdLogPath = nullptr;
char16_t *gCryptdMsgPath = nullptr;
os::named_mutex *gCryptdLogMute = nullptr;
os::named_mutex *gCryptdMsgMute = nullptr;

namespace {

bool g_exe_overridden = false;
std::string g_exe_override;

bool g_prefix_fixed = false;
os::local_time g_prefix_time{};
uint32_t g_prefix_pid = 0, g_prefix_tid = 0;
os::local_time (*g_clock)() = nullptr;

// A file of the writer: its wide path as the front-ends hand it over, and
// where it is below the executable's folder. Made at load by the start-up
// routine, which may run before this file's static initialisers: pointers.
struct log_target {
    const char16_t *wide = nullptr;
    os::anchored_path path;
    // Set once the folders were found or made: later writes leave that to
    // the open under the mutex, which makes them again if they went.
    std::atomic<bool> folders_made{false};
    // Where this process's last line here ended: where the file's end is
    // looked for first. Only a guess; a wrong one costs a read.
    std::atomic<int64_t> end_seen{0};
};
log_target *g_log_target = nullptr, *g_msg_target = nullptr;

char16_t *new_wide(const std::string &utf8) {
    std::u16string w = text::utf8_to_utf16(utf8);
    auto *out = new char16_t[w.size() + 1];
    std::copy(w.begin(), w.end(), out);
    out[w.size()] = u'\0';
    return out;
}

void release_paths() {
    delete[] std::exchange(gCryptdLogPath, nullptr);
    delete[] std::exchange(gCryptdMsgPath, nullptr);
    delete std::exchange(g_log_target, nullptr);
    delete std::exchange(g_msg_target, nullptr);
}

// The executable's folder is taken as it is; the logs and fips folders and
// the file below it are reached without following a link.
log_target *make_target(const std::string &exe, const std::string &folder, const char *name, char16_t **wide) {
    const std::string full = os::join_path(folder, name);
    os::anchored_path path = os::make_anchored_path(os::full_path(log_base_for(exe)),
                                                    os::join_path(os::join_path("logs", "fips"), name));
    if (path.full != full) path = os::make_anchored_path(os::dir_of(full), name);
    *wide = new_wide(full);
    auto *target = new log_target;
    target->wide = *wide;
    target->path = std::move(path);
    return target;
}

void build_paths() {
    release_paths();
    const std::string exe = g_exe_overridden ? g_exe_override : os::exe_path();
    const std::string folder = log_folder_for(exe);  // empty when the path does not fit
    if (folder.empty()) return;
    g_log_target = make_target(exe, folder, kCryptdLogFileName, &gCryptdLogPath);
    g_msg_target = make_target(exe, folder, kCryptdMsgFileName, &gCryptdMsgPath);
}

// The target of a path the writer was given: one of the two built at load,
// or (a caller's own path) its folder taken as it is.
log_target *target_for(const char16_t *path, log_target *other) {
    if (path == nullptr) return nullptr;
    if (g_log_target != nullptr && path == g_log_target->wide) return g_log_target;
    if (g_msg_target != nullptr && path == g_msg_target->wide) return g_msg_target;
    const std::string file = text::utf16_to_utf8(std::u16string_view(path, text::u16len(path)));
    const std::string folder = os::dir_of(file);  // the whole path when it has no separator
    other->wide = path;
    other->folders_made = false;
    other->end_seen = 0;
    other->path = folder.size() < file.size() ? os::make_anchored_path(folder, file.substr(folder.size() + 1))
                                              : os::make_anchored_path(".", file);
    return other;
}

os::named_mutex *open_log_mutex(const char *handle_name) {
    int err = 0;
    os::named_mutex mutex = os::named_mutex::create(kCryptdLogMutexName, &err);
    if (!mutex.valid()) {
        DebugPrint("Failed to create %s! (e=%u)\n", handle_name, static_cast<unsigned>(err));
        return nullptr;
    }
    return new os::named_mutex(std::move(mutex));
}

// The local time now. The calendar fields change once a second: each thread
// keeps those of the last second it saw.
os::local_time local_now() {
    thread_local int64_t cached_second = INT64_MIN;
    thread_local os::local_time cached{};
    os::wall_time now = os::now();
    if (now.unix_seconds != cached_second) {
        cached = os::to_local(now);
        cached_second = now.unix_seconds;
    }
    os::local_time t = cached;
    t.millisecond = static_cast<int>(now.millisecond);
    return t;
}

// The process id, asked of the kernel once and again in each fork child; a
// thread's identifier is kept until the process id it was read under changes.
std::atomic<uint32_t> g_pid{0};
void refresh_pid_after_fork() { g_pid.store(os::process_id(), std::memory_order_relaxed); }

void current_ids(uint32_t *pid, uint32_t *tid) {
    thread_local uint32_t cached_pid = 0, cached_tid = 0;
    *pid = g_pid.load(std::memory_order_relaxed);
    if (*pid == 0) {
        *pid = os::process_id();
        g_pid.store(*pid, std::memory_order_relaxed);
    }
    if (*pid != cached_pid) {
        cached_pid = *pid;
        cached_tid = os::thread_id();
    }
    *tid = cached_tid;
}

// Room for the longest prefix: ten-digit identifiers and a wide year.
constexpr size_t kPrefixCap = 96;

char *put_zero_padded(char *p, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
    return p + digits;
}

// "%5u": right-aligned in five columns, wider when it needs more digits.
char *put_right_aligned(char *p, uint32_t value) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int pad = 5 - n; pad > 0; --pad) *p++ = ' ';
    while (n > 0) *p++ = digits[--n];
    return p;
}

bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

// "%04d-%02d-%02d %02d:%02d:%02d.%03d [%5u,%5u] - " into out (kPrefixCap
// bytes); its length.
size_t format_prefix(char *out, const os::local_time &t, uint32_t pid, uint32_t tid) {
    if (!in_range(t.year, 0, 9999) || !in_range(t.month, 0, 99) || !in_range(t.day, 0, 99) ||
        !in_range(t.hour, 0, 99) || !in_range(t.minute, 0, 99) || !in_range(t.second, 0, 99) ||
        !in_range(t.millisecond, 0, 999)) {
        // Fields a calendar never gives; printf's form for them too.
        int n = std::snprintf(out, kPrefixCap, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%5u,%5u] - ", t.year, t.month,
                              t.day, t.hour, t.minute, t.second, t.millisecond, pid, tid);
        return n < 0 ? 0 : std::min(static_cast<size_t>(n), kPrefixCap - 1);
    }
    char *p = put_zero_padded(out, t.year, 4);
    *p++ = '-';
    p = put_zero_padded(p, t.month, 2);
    *p++ = '-';
    p = put_zero_padded(p, t.day, 2);
    *p++ = ' ';
    p = put_zero_padded(p, t.hour, 2);
    *p++ = ':';
    p = put_zero_padded(p, t.minute, 2);
    *p++ = ':';
    p = put_zero_padded(p, t.second, 2);
    *p++ = '.';
    p = put_zero_padded(p, t.millisecond, 3);
    *p++ = ' ';
    *p++ = '[';
    p = put_right_aligned(p, pid);
    *p++ = ',';
    p = put_right_aligned(p, tid);
    std::memcpy(p, "] - ", 4);
    p += 4;
    return static_cast<size_t>(p - out);
}

size_t prefix_now(char *out) {
    if (g_prefix_fixed) return format_prefix(out, g_prefix_time, g_prefix_pid, g_prefix_tid);
    uint32_t pid = 0, tid = 0;
    current_ids(&pid, &tid);
    return format_prefix(out, g_clock != nullptr ? g_clock() : local_now(), pid, tid);
}

// One line as the file stores it: the prefix (unless the message starts
// with '~', which is dropped), the text, a line feed when it lacks one, and
// every line feed as CR LF (the files' text-mode form). The text is put
// together first, with room in front of it for the prefix, whose time is
// read only once the mutex is held, and for the line end that an unfinished
// last line of the file lacks. Short lines stay on the stack.
class stored_line {
public:
    explicit stored_line(std::string_view message) {
        prefixed_ = message.front() != '~';
        if (!prefixed_) message.remove_prefix(1);
        size_t cap = kHeadRoom + 2 * message.size() + 2;
        char *out = small_;
        if (cap > sizeof small_) {
            big_.resize(cap);
            out = big_.data();
        }
        text_ = out + kHeadRoom;
        out = text_;
        bool last_was_lf = false;
        while (!message.empty()) {
            const void *lf = std::memchr(message.data(), '\n', message.size());
            size_t run = lf == nullptr ? message.size()
                                       : static_cast<size_t>(static_cast<const char *>(lf) - message.data());
            std::memcpy(out, message.data(), run);
            out += run;
            message.remove_prefix(run);
            if (lf != nullptr) {
                *out++ = '\r';
                *out++ = '\n';
                message.remove_prefix(1);
                last_was_lf = message.empty();
            }
        }
        if (!last_was_lf) {
            *out++ = '\r';
            *out++ = '\n';
        }
        end_ = out;
    }

    // The bytes to write: `lead`, the prefix of this moment, the text.
    std::string_view with_prefix(std::string_view lead) {
        char *p = text_;
        if (prefixed_) {
            char prefix[kPrefixCap];
            size_t n = prefix_now(prefix);
            p -= n;
            std::memcpy(p, prefix, n);
        }
        if (!lead.empty()) {
            p -= lead.size();
            std::memcpy(p, lead.data(), lead.size());
        }
        return {p, static_cast<size_t>(end_ - p)};
    }

private:
    static constexpr size_t kHeadRoom = 2 + kPrefixCap;
    char small_[1024];
    std::string big_;
    char *text_ = nullptr, *end_ = nullptr;
    bool prefixed_ = true;
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The line end that the file's last line lacks: a writer that died in the
// middle of a long write left its line unfinished. Whoever holds the mutex
// next ends it, so that the next line does not start inside it; nothing of
// it is taken away. Without the mutex another writer may be in the middle of
// its line, so nothing is added.
std::string_view missing_line_end(int last, bool locked) {
    if (!locked || last < 0 || last == '\n') return {};
    return last == '\r' ? std::string_view("\n") : std::string_view("\r\n");
}

// The file work, with the mutex held when `locked`: open, rotate when due,
// one write, close. The whole line goes to the file in one write on an
// append-mode descriptor, so that it lands whole even beside a writer that
// runs without the lock.
int32_t append_line(log_target &target, stored_line &line, bool locked) {
    os::file_end end;
    int fd = os::open_append_anchored(target.path, target.end_seen.load(std::memory_order_relaxed), &end);
    if (fd < 0) return kLogOpenFailed;
    int64_t size = end.size;
    std::string_view lead = missing_line_end(end.last, locked);
    if (static_cast<uint64_t>(size) > kCryptdLogRotateLen) {
        // The backup keeps its last line ended too.
        write_all(fd, lead);
        lead = {};
        fd = os::reopen_rotated(target.path, fd, ".bak", &size);
        if (fd < 0) return kLogReopenFailed;
    }
    std::string_view bytes = line.with_prefix(lead);
    if (write_all(fd, bytes))
        target.end_seen.store(size + static_cast<int64_t>(bytes.size()), std::memory_order_relaxed);
    ::close(fd);
    return kLogOk;
}

}  // namespace

int32_t CryptdLogInit() noexcept {
    build_paths();
    // Runs once at load; a second run (tests with another runtime folder)
    // replaces the handles.
    delete std::exchange(gCryptdLogMute, open_log_mutex("gCryptdLogMute"));
    delete std::exchange(gCryptdMsgMute, open_log_mutex("gCryptdMsgMute"));
    static bool registered = false;
    if (!std::exchange(registered, true)) {
        std::atexit(release_paths);
        os::at_fork(nullptr, nullptr, refresh_pid_after_fork);
    }
    return 0;
}

os::wait_result CryptdMutexLock(os::named_mutex *mutex) noexcept {
    if (mutex == nullptr) {
        DebugPrint("CryptdMutexLock(): hMutex is NULL.\n");
        return os::wait_result::failed;
    }
    os::wait_result result = mutex->wait(kCryptdLogWaitMs);
    if (result != os::wait_result::signalled) DebugPrint("CryptdMutexLock(): Can't lock.\n");
    return result;
}

void CryptdMutexUnlock(os::named_mutex *mutex) noexcept {
    if (mutex == nullptr) {
        DebugPrint("CryptdMutexUnlock(): hMutex is NULL.\n");
        return;
    }
    mutex->release();
}

size_t CryptdLogFormatPrefix(char *buf, size_t cap) noexcept {
    char prefix[kPrefixCap];
    size_t n = prefix_now(prefix);
    if (cap == 0) return n;
    size_t kept = std::min(n, cap - 1);
    std::memcpy(buf, prefix, kept);
    buf[kept] = '\0';
    return n < cap ? n : cap - 1;
}

int32_t CryptdLogWrite(const char16_t *path, os::named_mutex *mutex, const char *message) noexcept {
    if (message == nullptr || *message == '\0') return kLogOk;
    if (FipsRegIsEnabled() == 0) return kLogOk;
    log_target other;
    log_target *target = target_for(path, &other);
    if (target == nullptr) return kLogOpenFailed;
    // The process's first line makes the folders before it waits for the
    // mutex; a failure shows as a failed open.
    if (!target->folders_made.load(std::memory_order_relaxed) && os::make_anchored_folders(target->path) == 0)
        target->folders_made.store(true, std::memory_order_relaxed);
    stored_line line(message);
    os::wait_result waited = CryptdMutexLock(mutex);
    bool locked = waited == os::wait_result::signalled || waited == os::wait_result::abandoned;
    int32_t rc = append_line(*target, line, locked);
    CryptdMutexUnlock(mutex);
    return rc;
}

int32_t remove_log_file_locked(const char16_t *path, const char *suffix) noexcept {
    log_target other;
    log_target *target = target_for(path, &other);
    return target == nullptr ? -1 : os::remove_anchored(target->path, suffix);
}

int open_log_file_for_reading(const char16_t *path) noexcept {
    log_target other;
    log_target *target = target_for(path, &other);
    int64_t size = 0;
    return target == nullptr ? -1 : os::open_read_anchored(target->path, &size);
}

void set_log_exe_path_for_testing(const char *path) noexcept {
    g_exe_overridden = path != nullptr;
    g_exe_override = path != nullptr ? path : "";
    build_paths();
}

void set_log_prefix_for_testing(const os::local_time *time, uint32_t pid, uint32_t tid) noexcept {
    g_prefix_fixed = time != nullptr;
    if (time != nullptr) g_prefix_time = *time;
    g_prefix_pid = pid;
    g_prefix_tid = tid;
}

void set_log_clock_for_testing(os::local_time (*clock)()) noexcept { g_clock = clock; }

}  // namespace cx
