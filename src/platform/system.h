// Process and machine facts the library reads from the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cx::os {

// Full path of the running executable; empty when it cannot be read.
std::string exe_path();
// The folder of a path: the path cut at its last separator ('/', and on
// Windows '\\' as well), the whole path when it has none.
std::string dir_of(std::string_view path);
// The executable's folder: dir_of(exe_path()).
std::string exe_dir();
// dir + '/' + name, with no '/' added when dir already ends with one.
std::string join_path(std::string_view dir, std::string_view name);
// Absolute form of a path by lexical normalisation ('.', '..', repeated '/');
// relative paths are taken from the current folder. The path need not exist.
std::string full_path(std::string_view path);

// The path (UTF-8) in the form that narrow file calls take, the system's and
// OpenSSL's: as it is on POSIX. On Windows the file-system code page (UTF-8
// when the C runtime's locale is UTF-8, else the ANSI code page, or the OEM
// one when the file functions use it), with no character replaced by a
// look-alike; where that cannot hold the path, its short (8.3) form, which
// exists only for existing files. Empty when neither names it.
std::string narrow_path(const std::string &path);

// Monotonic clock in nanoseconds (the performance counter).
uint64_t monotonic_ns();
// Milliseconds since the machine started, truncated to 32 bits (the tick count).
uint32_t tick_count_ms();

// Wall-clock time at millisecond resolution.
struct wall_time {
    int64_t unix_seconds;
    uint32_t millisecond;
};
wall_time now();

// Local calendar time of a wall-clock reading.
struct local_time {
    int year, month, day, hour, minute, second, millisecond;
};
local_time to_local(wall_time t);

uint32_t process_id();
uint32_t thread_id();

// The effective user's name, written with its terminator into buf when it
// fits in *size bytes; on success *size is the length written including the
// terminator. Returns false, writing nothing, when it does not fit or cannot
// be found.
bool user_name(char *buf, uint32_t *size);

// Fills buf with len bytes from the operating system's cryptographic
// generator; false, with buf in an unknown state, when it cannot.
bool system_random(void *buf, size_t len);

// The 56-byte memory status record: length, load in percent, total and free
// physical memory, total and free swap-backed commit, total and free address
// space, as little-endian 32- and 64-bit fields. The length field is written
// as 56.
inline constexpr size_t kMemoryStatusLen = 56;
void memory_status(unsigned char out[kMemoryStatusLen]);

// Environment, read with secure_getenv so set-uid programs ignore it. On
// Windows only the test build reads it; the release build's answer is
// always null.
const char *secure_env(const char *name);
bool set_env(const char *name, const char *value);

// Handlers run around fork(): prepare in the parent before it, parent and
// child in each process after it. False when they cannot be registered.
bool at_fork(void (*prepare)(), void (*parent)(), void (*child)());

// The folder of the machine-wide objects and pipes: CXCRYPT_RUNTIME_DIR, or
// /run/calyxo. On Windows the folder scopes the names of the objects, empty
// for the machine's own names (always, in the release build).
std::string runtime_dir();

}  // namespace cx::os
