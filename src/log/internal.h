// The diagnostic log and message files, shared by every process that loads
// the library from executables in the same folder. Writers on the machine are
// serialised by one named mutex. Nothing is written unless the machine's FIPS
// setting is on; no front-end reports a failure to its caller.
#pragma once

#include <cstdint>

#include "log/paths.h"
#include "log/status.h"
#include "platform/named_object.h"
#include "platform/system.h"

namespace cx {

// The machine-wide mutex of both files.
inline constexpr char kCryptdLogMutexName[] = "Global\\CX_{4E84B682-0B1B-4826-AA4C-9241DE3920F7}";
// A file larger than this is moved to its ".bak" before the next line.
inline constexpr uint64_t kCryptdLogRotateLen = 1048576;
// Units of the printf-style front-ends' buffers, terminator included.
inline constexpr size_t kCryptdLogPrintfUnits = 8192;
// How long a line waits for the mutex. Any account may take the mutex and
// keep it; past this the line is written without it, so that a host (and a
// FIPS report it sends) is never held up for longer.
inline constexpr uint32_t kCryptdLogWaitMs = 2000;

// Set by CryptdLogInit, released at exit; null when the executable's folder
// could not be found or its path does not fit the path buffer.
extern char16_t *gCryptdLogPath;
extern char16_t *gCryptdMsgPath;
// Handles of the named mutex; null when it could not be created or opened.
// Never closed.
extern os::named_mutex *gCryptdLogMute;
extern os::named_mutex *gCryptdMsgMute;

// Load-time start-up: builds both paths, opens both mutex handles and
// registers the release of the paths at exit. Always 0.
int32_t CryptdLogInit() noexcept;

// Appends one line (time-stamp prefix, message, CR LF) to the file at path
// under the mutex, rotating first when the file has grown past 1 MiB. A
// message starting with '~' is written without prefix and without the '~'.
// The file is opened and closed again for each line; the prefix's time is
// read with the mutex held. With the mutex held, an unfinished last line
// (its writer died) is ended first with the line end it lacks. A mutex not
// had within kCryptdLogWaitMs leaves the line to be written without it. No
// link is followed below the executable's folder; new folders are 0755 and
// new files 0644 at most (the umask and default access lists narrow them).
// kLogOk also when there is nothing to write (empty message, FIPS setting
// off).
int32_t CryptdLogWrite(const char16_t *path, os::named_mutex *mutex, const char *message) noexcept;

// Lines to the log file; Msg lines go to the message file and then the log file.
int32_t CryptdLogA(const char *message) noexcept;
int32_t CryptdLogW(const char16_t *message) noexcept;
int32_t CryptdMsgA(const char *message) noexcept;
int32_t CryptdMsgW(const char16_t *message) noexcept;
// printf-style (Windows conventions, see text/wide_format.h), cut at
// kCryptdLogPrintfUnits - 1 units.
int32_t CryptdLogPrintfA(const char *format, ...) noexcept;
int32_t CryptdLogPrintfW(const char16_t *format, ...) noexcept;
int32_t CryptdMsgPrintfA(const char *format, ...) noexcept;
int32_t CryptdMsgPrintfW(const char16_t *format, ...) noexcept;

// A line of '-' as wide as a line prefix plus extra, without prefix.
void CryptdLogSeparator(int64_t extra) noexcept;
void CryptdMsgSeparator(int64_t extra) noexcept;

// Delete the file and its backup under the mutex. Always 0.
int32_t CryptdLogClear() noexcept;
int32_t CryptdMsgClear() noexcept;
// Copies the log file to destination, replacing it, without the mutex.
int32_t CryptdLogCopy(const char16_t *destination) noexcept;

// The file at path (one of the two paths, or a caller's own) with suffix
// added ("" for the file itself): removed, with the mutex held; opened for
// reading. Neither follows a link below the executable's folder.
int32_t remove_log_file_locked(const char16_t *path, const char *suffix) noexcept;
int open_log_file_for_reading(const char16_t *path) noexcept;

// Waits on the mutex for at most kCryptdLogWaitMs / releases it; trouble (a
// wait that timed out among it) is printed on standard output and the caller
// goes on. Signalled or abandoned: the caller owns the mutex (abandoned: its
// last owner died holding it; not every system can tell).
os::wait_result CryptdMutexLock(os::named_mutex *mutex) noexcept;
void CryptdMutexUnlock(os::named_mutex *mutex) noexcept;

// The line prefix at this moment ("2024-03-07 14:05:09.042 [  431,   88] - ").
// Returns its length; buf receives it terminated, cut to cap.
size_t CryptdLogFormatPrefix(char *buf, size_t cap) noexcept;

// Test seams. The executable path that the log folder derives from (null:
// the real one); the paths are rebuilt at once.
void set_log_exe_path_for_testing(const char *path) noexcept;
// A fixed time and identifiers for the prefix (null time: the real ones).
void set_log_prefix_for_testing(const os::local_time *time, uint32_t pid, uint32_t tid) noexcept;
// The local time of the prefix read from clock (null: the real clock); the
// identifiers stay the real ones.
void set_log_clock_for_testing(os::local_time (*clock)()) noexcept;

}  // namespace cx
