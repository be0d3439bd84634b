// Result codes of the digest and AES exports.
#pragma once

#include <cstdint>

namespace cx::sym {

inline constexpr int32_t kOk = 0;
inline constexpr int32_t kFail = -1;

// Key-schedule exports.
inline constexpr int32_t kKeyNullArgument = -1;
inline constexpr int32_t kKeyBadLength = -2;
inline constexpr int32_t kKeyRefused = -3;

// The status form of an OpenSSL call: its 0 is a failure, anything else success.
constexpr int32_t status_of(int openssl_result) { return openssl_result == 0 ? kFail : kOk; }

}  // namespace cx::sym
