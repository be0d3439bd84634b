// Result codes of the OpenSSL bring-up and the RNG plug-ins.
#pragma once

#include <cstdint>

namespace cx::ossl {

// CryptdInitOpenSsl, CryptdFreeOpenSsl.
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kFail = -1;

// CryptdRandBytes, CryptdRandProviderRegister: OpenSSL's 1 and 0.
inline constexpr int kRandOk = 1;
inline constexpr int kRandFail = 0;

}  // namespace cx::ossl
