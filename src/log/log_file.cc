// The writer of the diagnostic files, their paths and their mutex.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "frame/internal.h"
#include "log/internal.h"
#include "platform/file_flags.h"
#include "platform/files.h"
#include "platform/text.h"
#include "settings/internal.h"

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

// Empty when the executable's path cannot be read or does not fit.
std::string log_folder() {
    return log_folder_for(g_exe_overridden ? g_exe_override : os::exe_path());
}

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
}

void build_paths() {
    release_paths();
    std::string folder = log_folder();
    if (folder.empty()) return;
    gCryptdLogPath = new_wide(os::join_path(folder, kCryptdLogFileName));
    gCryptdMsgPath = new_wide(os::join_path(folder, kCryptdMsgFileName));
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

int open_append(const std::string &path) {
    return os::open_file(path, O_WRONLY | O_APPEND | O_CREAT | os::kOpenPrivate, 0666);
}

// A writer killed in the middle of a long write leaves a cut line without
// its line end, and the mutex abandoned. The next owner cuts that piece off
// both files the mutex guards, so that they hold whole lines and the next
// line does not start inside one.
void drop_cut_line(const char16_t *wide_path) {
    if (wide_path == nullptr) return;
    std::string path = text::utf16_to_utf8(std::u16string_view(wide_path, text::u16len(wide_path)));
    int fd = os::open_file(path, O_RDWR | os::kOpenPrivate);
    if (fd < 0) return;
    off_t end = lseek(fd, 0, SEEK_END);
    char last = '\n';
    off_t keep = 0;  // just past the last line feed; 0 when there is none
    bool cut = end > 0 && lseek(fd, end - 1, SEEK_SET) >= 0 && ::read(fd, &last, 1) == 1 && last != '\n';
    char buf[4096];
    for (off_t at = end; cut && at > 0 && keep == 0;) {
        off_t from = at > static_cast<off_t>(sizeof buf) ? at - static_cast<off_t>(sizeof buf) : 0;
        ssize_t n = lseek(fd, from, SEEK_SET) < 0 ? -1 : ::read(fd, buf, static_cast<size_t>(at - from));
        if (n <= 0) cut = false;
        for (ssize_t i = n; i > 0 && keep == 0; --i)
            if (buf[i - 1] == '\n') keep = from + i;
        at = from;
    }
    if (cut && ftruncate(fd, keep) != 0) {
        // The piece stays; the next line is still written.
    }
    ::close(fd);
}

// The files are in text-mode form: every line feed is stored as CR LF.
void append_text_mode(std::string &out, std::string_view text) {
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Rotation and the line itself, with the mutex held. The whole line goes to
// the file in one write on an append-mode descriptor, so that it lands whole
// even beside a writer that runs without the lock.
int32_t append_line_locked(const std::string &path, std::string_view text) {
    int fd = open_append(path);
    if (fd < 0) return kLogOpenFailed;
    struct stat st {};
    if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kCryptdLogRotateLen) {
        ::close(fd);
        std::string backup = path + ".bak";
        os::remove_file(backup);
        os::rename_file(path, backup);
        fd = open_append(path);
        if (fd < 0) return kLogReopenFailed;
    }
    std::string line;
    line.reserve(text.size() + text.size() / 8 + 64);
    if (text.front() == '~') {
        text.remove_prefix(1);
    } else {
        char prefix[96];
        size_t n = CryptdLogFormatPrefix(prefix, sizeof prefix);
        line.append(prefix, n);
    }
    append_text_mode(line, text);
    write_all(fd, line);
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
    static bool release_registered = false;
    if (!std::exchange(release_registered, true)) std::atexit(release_paths);
    return 0;
}

os::wait_result CryptdMutexLock(os::named_mutex *mutex) noexcept {
    if (mutex == nullptr) {
        DebugPrint("CryptdMutexLock(): hMutex is NULL.\n");
        return os::wait_result::failed;
    }
    os::wait_result result = mutex->wait(os::kInfinite);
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
    os::local_time t = g_prefix_fixed ? g_prefix_time : os::to_local(os::now());
    uint32_t pid = g_prefix_fixed ? g_prefix_pid : os::process_id();
    uint32_t tid = g_prefix_fixed ? g_prefix_tid : os::thread_id();
    int n = std::snprintf(buf, cap, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%5u,%5u] - ", t.year,
                          t.month, t.day, t.hour, t.minute, t.second, t.millisecond, pid, tid);
    if (n < 0) return 0;
    return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : (cap > 0 ? cap - 1 : 0);
}

int32_t CryptdLogWrite(const char16_t *path, os::named_mutex *mutex, const char *message) noexcept {
    if (message == nullptr || *message == '\0') return kLogOk;
    if (FipsRegIsEnabled() == 0) return kLogOk;
    std::string folder = log_folder();
    if (folder.empty() || path == nullptr) return kLogOpenFailed;
    std::error_code ec;
    std::filesystem::create_directories(os::fs_path(folder), ec);  // a failure shows as a failed open

    std::string text(message);
    if (text.back() != '\n') text.push_back('\n');
    std::string file = text::utf16_to_utf8(std::u16string_view(path, text::u16len(path)));
    if (CryptdMutexLock(mutex) == os::wait_result::abandoned) {
        drop_cut_line(gCryptdLogPath);
        drop_cut_line(gCryptdMsgPath);
    }
    int32_t rc = append_line_locked(file, text);
    CryptdMutexUnlock(mutex);
    return rc;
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

}  // namespace cx
