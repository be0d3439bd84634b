// The machine-wide settings of the FIPS feature and the crypto daemon, below
// HKEY_LOCAL_MACHINE. Every reader opens its subkey, reads, and closes it
// again; a missing subkey or value, or one of the wrong type or size, reads as
// absent and takes its default. Nothing here reports or logs a failure.
#pragma once

#include <cstdint>
#include <string>

#include "settings/registry.h"
#include "settings/status.h"

namespace cx {

inline constexpr char16_t kFipsSubkey[] = u"software\\Brisane\\Calyxo\\KA_FIPS";
inline constexpr char16_t kCryptdSubkey[] = u"software\\Brisane\\Calyxo\\KA_CXCRYPTD";

// The machine's FIPS setting: 1 when KA_FIPS "enabled" is a nonzero
// REG_DWORD, else 0. Read on the first call of the process and kept: a
// change takes effect in processes started afterwards.
int32_t FipsRegIsEnabled() noexcept;

// Opens root\subkey with every access the caller has; null when it cannot be
// opened. Close with os::reg_close_key.
os::reg_key *RegOpenSubkey(os::reg_key *root, const char16_t *subkey) noexcept;

// 1 with *value set when name is a 4-byte REG_DWORD; otherwise 0 with *value
// set to 0. A null value gives 0 and reads nothing.
int32_t RegGetDwordValue(os::reg_key *key, const char16_t *name, uint32_t *value) noexcept;

// The daemon's generator settings after their ranges.
struct CryptdRegConfig {
    uint32_t entropy_token_mode;  // 0, 1 or 2; default 2, above 2 counts as 0
    uint32_t reseed_minutes;      // 1 to 1440; default 1440, 0 counts as 1
};

// 1 with *config filled when KA_CXCRYPTD opens; 0 when config is null or
// the subkey cannot be opened, *config then left as it was.
int32_t CryptdRegGetConfig(CryptdRegConfig *config) noexcept;

// KA_FIPS "enabled" without the cache: 1 with *enabled set (0 when the value
// is unusable) when the subkey opens, else 0.
int32_t FipsRegGetEnabled(uint32_t *enabled) noexcept;
// Writes KA_FIPS "enabled", creating the subkey when missing.
int32_t FipsRegSetEnabled(uint32_t enabled) noexcept;

// 1 when KA_FIPS "ErrorMode" is a nonzero REG_DWORD, else 0.
int32_t FipsRegIsErrorMode() noexcept;
// KA_FIPS "ErrorMode" for a reader that must tell a cleared mode from a store
// it cannot read: 1 with *on set (false when the value is absent, 0 or
// unusable) when the subkey opens in a well-formed store; 0 when the store is
// missing, malformed or unreadable, or holds no KA_FIPS, *on then unchanged.
int32_t FipsRegReadErrorMode(bool *on) noexcept;
// KA_FIPS "ErrorModeMsg" as text: 1 with *message set when it is a REG_SZ,
// else 0 with *message unchanged.
int32_t FipsRegGetErrorModeMessage(std::u16string *message) noexcept;
// Records the FIPS error mode: "ErrorModeMsg" = message (null: empty) and
// "ErrorMode" = 1, creating the subkey when missing.
int32_t FipsRegSetErrorMode(const char16_t *message) noexcept;

// KA_CXCRYPTD "enabled" as stored; 0 when absent.
uint32_t CryptdRegGetEnabled() noexcept;
// Writes KA_CXCRYPTD "enabled", creating the subkey when missing.
int32_t CryptdRegSetEnabled(uint32_t enabled) noexcept;

// Tests of KA_CXCRYPTD "EntropyTokenMode", each read once per process. Here
// the mode is 0 when the subkey is missing and 2 when only the value is.
int32_t CryptdRegIsEntropyTokenMode1() noexcept;
int32_t CryptdRegIsEntropyTokenMode2() noexcept;
int32_t CryptdRegIsEntropyTokenModeOther() noexcept;  // neither 1 nor 2

// The saved generator state KA_CXCRYPTD "DrbgState", an opaque REG_BINARY
// block. Reading copies a value of at most 128 bytes into state and gives
// settings::kDrbgStateOk, kDrbgStateWrongType or kDrbgStateUnreadable.
// Writing stores exactly 128 bytes into the existing subkey and gives
// settings::kWritten or kWriteFailed.
int32_t CryptdRegGetDrbgState(uint8_t state[settings::kDrbgStateLen]) noexcept;
int32_t CryptdRegSetDrbgState(const uint8_t state[settings::kDrbgStateLen]) noexcept;

}  // namespace cx
