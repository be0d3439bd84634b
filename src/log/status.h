// Results of the diagnostic-file writer and copy.
#pragma once

#include <cstdint>

namespace cx {

inline constexpr int32_t kLogOk = 0;
// CryptdLogWrite: the file (or its folder) could not be opened.
inline constexpr int32_t kLogOpenFailed = -1;
// CryptdLogWrite: the file could not be opened again after rotation.
inline constexpr int32_t kLogReopenFailed = -2;
// CryptdLogCopy: no destination given.
inline constexpr int32_t kLogCopyNoDestination = -1;
// CryptdLogCopy: the copy failed.
inline constexpr int32_t kLogCopyFailed = -2;

}  // namespace cx
