// Result codes of the settings readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cx::settings {

// Readers that answer whether they could read: 1 yes, 0 no.
inline constexpr int32_t kRead = 1;
inline constexpr int32_t kNotRead = 0;

// Writers.
inline constexpr int32_t kWritten = 0;
inline constexpr int32_t kWriteFailed = -1;

// The saved generator state.
inline constexpr int32_t kDrbgStateOk = 0;
inline constexpr int32_t kDrbgStateUnreadable = -1;  // subkey or value missing, or more than 128 bytes
inline constexpr int32_t kDrbgStateWrongType = -2;   // the value is not REG_BINARY
inline constexpr size_t kDrbgStateLen = 128;

}  // namespace cx::settings
