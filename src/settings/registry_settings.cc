/*
 * Turns the store's raw calls into typed settings under two keys, kFipsSubkey and kCryptdSubkey.
 * Readers open the key, fetch a value and fall back to a default or a "not read" result; writers
 * encode the value as little-endian bytes and report kWritten or kWriteFailed. Handles are held in
 * Key, which closes them on every return. Four yes/no answers are cached for the life of the
 * process, so a later write does not alter them, while the other readers go to the store on each
 * call.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "settings/internal.h"

namespace cx {
namespace {

using os::reg_status;

constexpr char16_t kEnabled[] = u"enabled";
constexpr char16_t kErrorMode[] = u"ErrorMode";
constexpr char16_t kErrorModeMsg[] = u"ErrorModeMsg";
constexpr char16_t kEntropyTokenMode[] = u"EntropyTokenMode";
constexpr char16_t kDrbgReseedMinutes[] = u"DrbgReseedMinutes";
constexpr char16_t kDrbgState[] = u"DrbgState";

// Applies when the key is there but the value is missing or is not a proper DWORD.
constexpr uint32_t kDefaultEntropyTokenMode = 2;
// Serves as upper bound and as fallback: a missing value and a stored 1441 both give 1440.
constexpr uint32_t kMaxReseedMinutes = 1440;

// Process-wide caches: -1 until the first read, then the answer. Threads
// that race on the first read store the same answer.
std::atomic<int32_t> g_fips_enabled{-1};
// The three mode tests cache apart from each other, each from its own first read.
std::atomic<int32_t> g_entropy_mode_1{-1};
std::atomic<int32_t> g_entropy_mode_2{-1};
std::atomic<int32_t> g_entropy_mode_other{-1};

struct KeyCloser {
    void operator()(os::reg_key *key) const noexcept { os::reg_close_key(key); }
};
using Key = std::unique_ptr<os::reg_key, KeyCloser>;

// The status can be dropped because reg_open_key leaves the handle null on failure, so an empty
// Key is the error signal.
Key open_key(const char16_t *subkey, uint32_t access) noexcept {
    os::reg_key *key = nullptr;
    os::reg_open_key(os::reg_hklm(), subkey, access, &key);
    return Key(key);
}

// Creates the key if it is missing, so the setters that use it also work on a store without that
// key. Failure gives an empty Key, which set_dword turns into kWriteFailed.
Key create_key(const char16_t *subkey) noexcept {
    os::reg_key *key = nullptr;
    os::reg_create_key(os::reg_hklm(), subkey, os::kRegAllAccess, &key);
    return Key(key);
}

int32_t write_status(reg_status st) { return st == reg_status::kOk ? settings::kWritten : settings::kWriteFailed; }

int32_t set_dword(os::reg_key *key, const char16_t *name, uint32_t value) noexcept {
    if (key == nullptr) return settings::kWriteFailed;
    // Built by shifts so that the stored order does not depend on the host: 0x00000102 becomes 02
    // 01 00 00.
    uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                     static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return write_status(os::reg_set_value(key, name, os::kRegDword, le, sizeof le));
}

// The value of a cached 0/1 answer, computing it on the first call.
template <typename Read>
int32_t cached(std::atomic<int32_t> &cell, Read &&read) noexcept {
    // Relaxed order is enough because the cell is the whole answer and no other data is published
    // with it.
    int32_t v = cell.load(std::memory_order_relaxed);
    if (v >= 0) return v;
    v = read() ? 1 : 0;
    cell.store(v, std::memory_order_relaxed);
    return v;
}

// EntropyTokenMode as the cached tests see it.
uint32_t entropy_token_mode_for_tests() noexcept {
    // A missing key gives 0, which the tests count as "other", while a key without the value gives
    // the default 2. Unlike CryptdRegGetConfig, this returns a stored 3 or more as it is.
    Key key(RegOpenSubkey(os::reg_hklm(), kCryptdSubkey));
    if (!key) return 0;
    uint32_t mode = 0;
    return RegGetDwordValue(key.get(), kEntropyTokenMode, &mode) ? mode : kDefaultEntropyTokenMode;
}

// The volatile writes keep the compiler from dropping the clearing of a buffer that is not read
// again.
void wipe(void *p, size_t len) noexcept {
    volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
    while (len-- != 0) *b++ = 0;
}

}  // namespace

// The caller owns the handle and must close it with reg_close_key. Opening does not test whether
// the file is writable, so asking for all access also works for an account that may only read.
os::reg_key *RegOpenSubkey(os::reg_key *root, const char16_t *subkey) noexcept {
    if (subkey == nullptr) return nullptr;
    os::reg_key *key = nullptr;
    // The legacy open call asks for whatever access the caller may have.
    if (os::reg_open_key(root, subkey, os::kRegAllAccess, &key) != reg_status::kOk) return nullptr;
    return key;
}

// On any failure *value is 0, so callers may ignore the result where 0 is their default. A null
// key ends here too, as reg_query_value refuses it. The top byte is cast before its shift because
// 0x80 << 24 does not fit an int.
int32_t RegGetDwordValue(os::reg_key *key, const char16_t *name, uint32_t *value) noexcept {
    if (value == nullptr) return settings::kNotRead;
    uint32_t type = 0;
    uint8_t buf[4] = {};
    uint32_t len = sizeof buf;
    // The query must run first, as it fills in type and len for the tests after it. A longer value
    // fails with kMoreData; a 2-byte one is read but refused by its length.
    if (name == nullptr || os::reg_query_value(key, name, &type, buf, &len) != reg_status::kOk ||
        type != os::kRegDword || len != sizeof buf) {
        *value = 0;
        return settings::kNotRead;
    }
    *value = buf[0] | (buf[1] << 8) | (buf[2] << 16) | (static_cast<uint32_t>(buf[3]) << 24);
    return settings::kRead;
}

int32_t FipsRegIsEnabled() noexcept {
    // A missing key or value is cached as 0 just like a stored 0, and FipsRegSetEnabled does not
    // reset the cell.
    return cached(g_fips_enabled, [] {
        uint32_t enabled = 0;
        return FipsRegGetEnabled(&enabled) && enabled != 0;
    });
}

int32_t FipsRegGetEnabled(uint32_t *enabled) noexcept {
    if (enabled == nullptr) return settings::kNotRead;
    *enabled = 0;
    Key key(RegOpenSubkey(os::reg_hklm(), kFipsSubkey));
    if (!key) return settings::kNotRead;
    // The result is ignored on purpose: a key without the value reads as 0 and still counts as
    // read. kNotRead is kept for a key that cannot be opened.
    RegGetDwordValue(key.get(), kEnabled, enabled);
    return settings::kRead;
}

int32_t FipsRegSetEnabled(uint32_t enabled) noexcept {
    // The temporary Key lives to the end of the full expression, so the handle stays open during
    // the write.
    return set_dword(create_key(kFipsSubkey).get(), kEnabled, enabled);
}

int32_t FipsRegIsErrorMode() noexcept {
    Key key(RegOpenSubkey(os::reg_hklm(), kFipsSubkey));
    uint32_t mode = 0;
    // Not cached, so a mode recorded by another process is seen on the next call. Any failure to
    // read gives 0; FipsRegReadErrorMode is the call that tells the two apart.
    return key && RegGetDwordValue(key.get(), kErrorMode, &mode) && mode != 0 ? 1 : 0;
}

int32_t FipsRegReadErrorMode(bool *on) noexcept {
    if (on == nullptr) return settings::kNotRead;
    Key key(RegOpenSubkey(os::reg_hklm(), kFipsSubkey));
    if (!key) return settings::kNotRead;
    uint32_t mode = 0;
    // A nonzero value settles the matter at once. A zero does not, since RegGetDwordValue gives 0
    // for a failed read as well.
    if (RegGetDwordValue(key.get(), kErrorMode, &mode) && mode != 0) {
        *on = true;
        return settings::kRead;
    }
    // Each read opens the file afresh: a store made malformed or removed
    // between the two reads reads as no value, which is no one clearing it.
    Key again(RegOpenSubkey(os::reg_hklm(), kFipsSubkey));
    if (!again || os::reg_check_hive(nullptr) != reg_status::kOk) return settings::kNotRead;
    *on = RegGetDwordValue(again.get(), kErrorMode, &mode) && mode != 0;
    return settings::kRead;
}

int32_t FipsRegGetErrorModeMessage(std::u16string *message) noexcept {
    Key key(RegOpenSubkey(os::reg_hklm(), kFipsSubkey));
    uint32_t type = 0, len = 0;
    // The first query passes no buffer and just learns type and size; the second fetches the text.
    // "AB" is stored in 6 bytes, which makes 3 units here and 2 once the terminator is cut.
    if (message == nullptr || !key ||
        os::reg_query_value(key.get(), kErrorModeMsg, &type, nullptr, &len) != reg_status::kOk ||
        type != os::kRegSz)
        return 0;
    std::u16string text(len / 2, u'\0');
    // The value may change between the two queries. If it has grown, this gives kMoreData and the
    // call returns 0; if it has shrunk, len holds the new size and the text is cut to it.
    if (os::reg_query_value(key.get(), kErrorModeMsg, &type, text.data(), &len) != reg_status::kOk) return 0;
    // Stored as UTF-16LE with its terminator; keep the text before it.
    text.resize(std::min<size_t>(len / 2, text.size()));
    if (size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
    *message = std::move(text);
    return 1;
}

int32_t FipsRegSetErrorMode(const char16_t *message) noexcept {
    Key key = create_key(kFipsSubkey);
    if (!key) return settings::kWriteFailed;
    // A null message is recorded as empty text, that is, as the 2 bytes of the terminator.
    std::u16string_view text = message != nullptr ? std::u16string_view(message) : std::u16string_view();
    size_t len = (text.size() + 1) * 2;  // UTF-16LE with its terminator
    // The store takes a 32-bit length, and the cast below would cut a larger one short.
    if (len > UINT32_MAX) return settings::kWriteFailed;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[len]);
    if (!bytes) return settings::kWriteFailed;
    // Runs one step past the text to write the terminator: "no" takes i = 0 to 2 and fills 6
    // bytes.
    for (size_t i = 0; i <= text.size(); ++i) {
        char16_t c = i < text.size() ? text[i] : u'\0';
        bytes[2 * i] = static_cast<uint8_t>(c);
        bytes[2 * i + 1] = static_cast<uint8_t>(c >> 8);
    }
    // The message goes first, so whoever sees ErrorMode = 1 sees its message.
    if (os::reg_set_value(key.get(), kErrorModeMsg, os::kRegSz, bytes.get(), static_cast<uint32_t>(len)) !=
        reg_status::kOk) {
        return settings::kWriteFailed;
    }
    // A mode already recorded costs the store no second write.
    uint32_t mode = 0;
    // Only 1 counts as recorded; another nonzero value is rewritten to 1.
    if (RegGetDwordValue(key.get(), kErrorMode, &mode) && mode == 1) return settings::kWritten;
    return set_dword(key.get(), kErrorMode, 1);
}

uint32_t CryptdRegGetEnabled() noexcept {
    Key key(RegOpenSubkey(os::reg_hklm(), kCryptdSubkey));
    uint32_t enabled = 0;
    if (key) RegGetDwordValue(key.get(), kEnabled, &enabled);
    // A missing key, a missing value and a stored 0 all give 0.
    return enabled;
}

int32_t CryptdRegSetEnabled(uint32_t enabled) noexcept {
    return set_dword(create_key(kCryptdSubkey).get(), kEnabled, enabled);
}

int32_t CryptdRegGetConfig(CryptdRegConfig *config) noexcept {
    if (config == nullptr) return settings::kNotRead;
    Key key(RegOpenSubkey(os::reg_hklm(), kCryptdSubkey));
    if (!key) return settings::kNotRead;
    uint32_t mode = 0;
    config->entropy_token_mode = kDefaultEntropyTokenMode;
    // Stored 0, 1 and 2 are kept and anything larger becomes 0, whereas a missing value keeps the
    // default 2 set above.
    if (RegGetDwordValue(key.get(), kEntropyTokenMode, &mode)) config->entropy_token_mode = mode > 2 ? 0 : mode;
    uint32_t minutes = 0;
    config->reseed_minutes = kMaxReseedMinutes;
    if (RegGetDwordValue(key.get(), kDrbgReseedMinutes, &minutes) && minutes <= kMaxReseedMinutes) {
        // Zero is raised to 1, so the result lies between 1 and 1440.
        config->reseed_minutes = minutes == 0 ? 1 : minutes;
    }
    return settings::kRead;
}

int32_t CryptdRegIsEntropyTokenMode1() noexcept {
    return cached(g_entropy_mode_1, [] { return entropy_token_mode_for_tests() == 1; });
}

int32_t CryptdRegIsEntropyTokenMode2() noexcept {
    return cached(g_entropy_mode_2, [] { return entropy_token_mode_for_tests() == 2; });
}

int32_t CryptdRegIsEntropyTokenModeOther() noexcept {
    return cached(g_entropy_mode_other, [] {
        // True for 0, for 3 and above, and for a missing key.
        uint32_t mode = entropy_token_mode_for_tests();
        return mode != 1 && mode != 2;
    });
}

int32_t CryptdRegGetDrbgState(uint8_t state[settings::kDrbgStateLen]) noexcept {
    if (state == nullptr) return settings::kDrbgStateUnreadable;
    Key key = open_key(kCryptdSubkey, os::kRegQueryValue);
    if (!key) return settings::kDrbgStateUnreadable;
    // Read aside first, so a value of the wrong type never lands in state.
    uint8_t buf[settings::kDrbgStateLen];
    uint32_t len = sizeof buf;
    uint32_t type = 0;
    int32_t result = settings::kDrbgStateUnreadable;
    // A value longer than the buffer fails here with kMoreData and counts as unreadable, so len is
    // at most the buffer's size when it reaches memcpy.
    if (os::reg_query_value(key.get(), kDrbgState, &type, buf, &len) == reg_status::kOk) {
        if (type == os::kRegBinary) {
            std::memcpy(state, buf, len);
            result = settings::kDrbgStateOk;
        } else {
            result = settings::kDrbgStateWrongType;
        }
    }
    // Runs whatever the query gave, so no copy of the state stays behind on the stack.
    wipe(buf, sizeof buf);
    return result;
}

int32_t CryptdRegSetDrbgState(const uint8_t state[settings::kDrbgStateLen]) noexcept {
    if (state == nullptr) return settings::kWriteFailed;
    // Opens and does not create: without the key the write fails. Only the right to set values is
    // requested.
    Key key = open_key(kCryptdSubkey, os::kRegSetValue);
    if (!key) return settings::kWriteFailed;
    return write_status(os::reg_set_value(key.get(), kDrbgState, os::kRegBinary, state,
                                          static_cast<uint32_t>(settings::kDrbgStateLen)));
}

}  // namespace cx
