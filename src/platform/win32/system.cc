#include "platform/system.h"

#include <windows.h>
#include <bcrypt.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/byte_order.h"
#include "platform/win32/internal.h"
#include "text/utf.h"

namespace cx::os {

namespace win32 {

// Copies unit by unit: wchar_t is 16 bits on Windows, so surrogate pairs pass through unchanged.
std::wstring wide(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }

std::wstring wide_from_utf8(std::string_view s) {
    std::u16string w = text::utf8_to_utf16(s);
    return wide(w);
}

std::string utf8_from_wide(std::wstring_view s) { return text::utf16_to_utf8(std::u16string(s.begin(), s.end())); }

// Processes that see the same runtime folder path get the same prefix; without a folder the prefix
// is empty. The hash is over bytes, so a path in different letter case gives another prefix.
std::wstring name_scope() {
    std::string dir = runtime_dir();
    if (dir.empty()) return {};
    // FNV-1a over the folder's full path, as the process sees it.
    uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char c : full_path(dir)) {
        h ^= c;
        h *= 0x100000001b3u;
    }
    wchar_t buf[24];
    static const wchar_t kHex[] = L"0123456789abcdef";
    // Highest digit first: i = 0 shifts by 60, i = 15 by 0. Leading zeros stay, so the length is
    // fixed.
    for (int i = 0; i < 16; ++i) buf[i] = kHex[(h >> (60 - 4 * i)) & 0xF];
    return L"cx-" + std::wstring(buf, 16) + L"-";
}

}  // namespace win32

std::string exe_path() {
    // Long enough for any path the loader accepts.
    std::vector<wchar_t> buf(32768);
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A path that was cut off returns the buffer size, so n must be below it.
    if (n == 0 || n >= buf.size()) return {};
    return win32::utf8_from_wide(std::wstring_view(buf.data(), n));
}

std::string dir_of(std::string_view path) { return std::string(path.substr(0, path.find_last_of("\\/"))); }

std::string exe_dir() { return dir_of(exe_path()); }

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out.push_back('\\');
    out.append(name);
    return out;
}

std::string full_path(std::string_view path) {
    std::wstring in = win32::wide_from_utf8(path);
    if (in.empty()) in = L".";
    // This call counts the terminator, the second does not: "C:\a" needs 5 and then returns 4. A
    // second result of need or more means the path grew in between, for instance through a change
    // of current directory.
    DWORD need = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
    if (need == 0) return {};
    std::vector<wchar_t> buf(need);
    DWORD n = GetFullPathNameW(in.c_str(), need, buf.data(), nullptr);
    if (n == 0 || n >= need) return {};
    return win32::utf8_from_wide(std::wstring_view(buf.data(), n));
}

namespace {

// The code page the narrow file calls of the C runtime and the system read.
UINT file_code_page() {
    if (___lc_codepage_func() == CP_UTF8) return CP_UTF8;
    return AreFileApisANSI() ? CP_ACP : CP_OEMCP;
}

bool valid_utf8(const std::string &s) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0) >
           0;
}

// The wide text in the code page, only when every character has its exact
// equivalent there: the text read back is the text given.
bool in_code_page(const std::wstring &w, UINT cp, std::string &out) {
    if (w.empty()) return false;
    const int wn = static_cast<int>(w.size());
    BOOL defaulted = FALSE;
    // UTF-8 takes neither flag nor default character.
    const bool utf8 = cp == CP_UTF8;
    int n = WideCharToMultiByte(cp, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, w.data(), wn, nullptr, 0, nullptr,
                                utf8 ? nullptr : &defaulted);
    if (n <= 0 || defaulted) return false;
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(cp, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, w.data(), wn, s.data(), n, nullptr,
                        utf8 ? nullptr : &defaulted);
    if (defaulted) return false;
    int back = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, s.data(), n, nullptr, 0);
    if (back != wn) return false;
    std::wstring round(static_cast<size_t>(back), L'\0');
    MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, s.data(), n, round.data(), back);
    if (round != w) return false;
    // OpenSSL opens a name that reads as UTF-8 as UTF-8 (and only falls back
    // to the code page otherwise): a non-ASCII name in another code page
    // that happens to read as UTF-8 would name another file there.
    if (!utf8 && valid_utf8(s) && std::any_of(s.begin(), s.end(), [](char c) { return (c & 0x80) != 0; }))
        return false;
    out = std::move(s);
    return true;
}

}  // namespace

std::string narrow_path(const std::string &path) {
    const std::wstring wide = win32::wide_from_utf8(path);
    const UINT cp = file_code_page();
    std::string out;
    if (in_code_page(wide, cp, out)) return out;
    DWORD need = GetShortPathNameW(wide.c_str(), nullptr, 0);
    if (need == 0) return {};
    std::vector<wchar_t> buf(need);
    DWORD n = GetShortPathNameW(wide.c_str(), buf.data(), need);
    if (n == 0 || n >= need) return {};
    if (in_code_page(std::wstring(buf.data(), n), cp, out)) return out;
    return {};
}

uint64_t monotonic_ns() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    // At 10,000,000 ticks a second, 25,000,003 ticks give 2,000,000,000 from the whole seconds
    // plus 500,000,300 from the remainder.
    uint64_t ticks = static_cast<uint64_t>(c.QuadPart);
    // Split so that the product cannot overflow for any uptime.
    return ticks / frequency * 1000000000u + ticks % frequency * 1000000000u / frequency;
}

// Wraps to 0 after about 49.7 days, so compare readings by unsigned difference.
uint32_t tick_count_ms() { return GetTickCount(); }

namespace {
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochAsFiletime = 116444736000000000u;

uint64_t filetime_value(const FILETIME &ft) { return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; }
}  // namespace

wall_time now() {
    SYSTEMTIME st;
    GetSystemTime(&st);
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    // Seconds and milliseconds both come from the one reading in st, so they belong together.
    uint64_t t = filetime_value(ft) - kUnixEpochAsFiletime;
    return {static_cast<int64_t>(t / 10000000u), st.wMilliseconds};
}

local_time to_local(wall_time t) {
    uint64_t v = static_cast<uint64_t>(t.unix_seconds) * 10000000u + kUnixEpochAsFiletime;
    FILETIME ft{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
    SYSTEMTIME utc{}, local{};
    FileTimeToSystemTime(&ft, &utc);
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    return {local.wYear,
            local.wMonth,
            local.wDay,
            local.wHour,
            local.wMinute,
            local.wSecond,
            static_cast<int>(t.millisecond)};
}

uint32_t process_id() { return GetCurrentProcessId(); }

uint32_t thread_id() { return GetCurrentThreadId(); }

bool system_random(void *buf, size_t len) {
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ULONG n = len > 0x10000000 ? 0x10000000 : static_cast<ULONG>(len);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        p += n;
        len -= n;
    }
    return true;
}

bool user_name(char *buf, uint32_t *size) {
    if (buf == nullptr || size == nullptr) return false;
    // Into a scratch buffer first: nothing reaches the caller's unless it fits.
    char scratch[257];
    DWORD n = sizeof scratch;
    // n includes the terminator: "user" gives 5, so a *size of 4 fails and stays unchanged.
    if (!GetUserNameA(scratch, &n) || n == 0 || n > *size) return false;
    std::memcpy(buf, scratch, n);
    *size = n;
    return true;
}

void memory_status(unsigned char out[kMemoryStatusLen]) {
    static_assert(sizeof(MEMORYSTATUS) == kMemoryStatusLen, "the record is the 64-bit MEMORYSTATUS");
    MEMORYSTATUS ms{};
    ms.dwLength = sizeof ms;
    GlobalMemoryStatus(&ms);
    // Written field by field in little-endian order: two 4-byte fields, then six of 8 bytes, 56 in
    // all.
    put_le32(out, kMemoryStatusLen);
    put_le32(out + 4, ms.dwMemoryLoad);
    put_le64(out + 8, ms.dwTotalPhys);
    put_le64(out + 16, ms.dwAvailPhys);
    put_le64(out + 24, ms.dwTotalPageFile);
    put_le64(out + 32, ms.dwAvailPageFile);
    put_le64(out + 40, ms.dwTotalVirtual);
    put_le64(out + 48, ms.dwAvailVirtual);
}

// Only the switches of the test build are read this way, and only there:
// Windows has no set-uid programs, so in the release build the environment of
// a host (anyone's) would steer the library.
const char *secure_env([[maybe_unused]] const char *name) {
#if CXCRYPT_TEST_SWITCHES
    return getenv(name);
#else
    return nullptr;
#endif
}

bool set_env(const char *name, const char *value) {
    // The process environment for the system's calls and child processes,
    // and the C runtime's copy, which getenv (OpenSSL's among them) reads.
    bool ok = SetEnvironmentVariableA(name, value) != 0;
    // The runtime's copy is set even when the first call failed, so false can mean that one of the
    // two changed.
    return _putenv_s(name, value) == 0 && ok;
}

// No fork on Windows: a child process starts afresh.
bool at_fork(void (*)(), void (*)(), void (*)()) { return true; }

// Empty in the release build: the machine's own names.
std::string runtime_dir() {
#if CXCRYPT_TEST_SWITCHES
    const char *dir = secure_env("CXCRYPT_RUNTIME_DIR");
    return dir != nullptr ? std::string(dir) : std::string();
#else
    return {};
#endif
}

}  // namespace cx::os
