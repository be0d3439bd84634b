// The narrow, wide and printf-style front-ends of the diagnostic files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <string>

#include "log/internal.h"
#include "platform/file_flags.h"
#include "platform/files.h"
#include "text/utf.h"
#include "text/wide_format.h"

namespace cx {
namespace {

std::string narrow(const char16_t *wide) {
    return text::utf16_to_utf8(std::u16string_view(wide, text::u16len(wide)));
}

// A run of '-' as wide as the prefix plus extra, handed over as a "~" line.
// The run is kept within the printf buffer so that no width can exhaust memory.
void separator(int32_t (*write)(const char *), int64_t extra) {
    char prefix[96];
    int64_t width = static_cast<int64_t>(CryptdLogFormatPrefix(prefix, sizeof prefix)) + extra;
    width = std::clamp<int64_t>(width, 0, static_cast<int64_t>(kCryptdLogPrintfUnits) - 3);
    std::string line(static_cast<size_t>(width) + 2, '-');
    line.front() = '~';
    line.back() = '\n';
    write(line.c_str());
}

// Formats into a zeroed buffer on the stack, cutting what does not fit.
template <typename T>
void print(int32_t (*write)(const T *), const T *format, va_list args) {
    T buf[kCryptdLogPrintfUnits] = {};
    text::vformat(buf, kCryptdLogPrintfUnits, format, args);
    write(buf);
}

int32_t clear(const char16_t *path, os::named_mutex *mutex) {
    CryptdMutexLock(mutex);
    if (path != nullptr) {
        remove_log_file_locked(path, ".bak");
        remove_log_file_locked(path, "");
    }
    CryptdMutexUnlock(mutex);
    return 0;
}

// The log file is read without following a link planted below the
// executable's folder; the destination is the caller's to choose.
bool copy_file(const char16_t *from_path, const std::string &to) {
    const std::string from = narrow(from_path);
    int in = open_log_file_for_reading(from_path);
    if (in < 0) return false;
    // Copying the file onto itself would truncate it.
    if (os::same_file(from, to)) {
        ::close(in);
        return false;
    }
    int out = os::open_file(to, O_WRONLY | O_CREAT | O_TRUNC | os::kOpenPrivate, 0666);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; done < n && ok;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
        if (!ok) break;
    }
    ::close(in);
    if (::close(out) != 0) ok = false;
    return ok;
}

}  // namespace

int32_t CryptdLogA(const char *message) noexcept {
    CryptdLogWrite(gCryptdLogPath, gCryptdLogMute, message);
    return 0;
}

int32_t CryptdLogW(const char16_t *message) noexcept {
    if (message == nullptr) return 0;
    return CryptdLogA(narrow(message).c_str());
}

int32_t CryptdMsgA(const char *message) noexcept {
    CryptdLogWrite(gCryptdMsgPath, gCryptdMsgMute, message);
    return CryptdLogA(message);
}

int32_t CryptdMsgW(const char16_t *message) noexcept {
    if (message == nullptr) return 0;
    return CryptdMsgA(narrow(message).c_str());
}

int32_t CryptdLogPrintfA(const char *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    print(CryptdLogA, format, args);
    va_end(args);
    return 0;
}

int32_t CryptdLogPrintfW(const char16_t *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    print(CryptdLogW, format, args);
    va_end(args);
    return 0;
}

int32_t CryptdMsgPrintfA(const char *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    print(CryptdMsgA, format, args);
    va_end(args);
    return 0;
}

int32_t CryptdMsgPrintfW(const char16_t *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    print(CryptdMsgW, format, args);
    va_end(args);
    return 0;
}

void CryptdLogSeparator(int64_t extra) noexcept { separator(CryptdLogA, extra); }

void CryptdMsgSeparator(int64_t extra) noexcept { separator(CryptdMsgA, extra); }

int32_t CryptdLogClear() noexcept { return clear(gCryptdLogPath, gCryptdLogMute); }

int32_t CryptdMsgClear() noexcept { return clear(gCryptdMsgPath, gCryptdMsgMute); }

int32_t CryptdLogCopy(const char16_t *destination) noexcept {
    if (destination == nullptr || *destination == u'\0') return kLogCopyNoDestination;
    if (gCryptdLogPath == nullptr) return kLogCopyFailed;
    return copy_file(gCryptdLogPath, narrow(destination)) ? kLogOk : kLogCopyFailed;
}

}  // namespace cx
