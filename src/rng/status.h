// Result codes of the random-number subsystem.
#pragma once

#include <cstdint>

namespace cx::rng {

// CTR_DRBG core operations: their own 0/1 form, not the library's negative codes.
inline constexpr int32_t kDrbgOk = 0;
inline constexpr int32_t kDrbgFail = 1;
// ctr_drbg_init_tables.
inline constexpr int32_t kTablesFail = -1;

// Process random source, entropy gathering and the DRBG self-test exports.
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kFail = -1;
inline constexpr int32_t kBadArgument = -1;
inline constexpr int32_t kContinuousTestFailed = -1;
inline constexpr int32_t kSelfTestForcedFailure = -2;

}  // namespace cx::rng
