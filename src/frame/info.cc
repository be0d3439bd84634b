#include "frame/internal.h"
#include "platform/system.h"

namespace {
constexpr char kInfo[] = "Calyxo Cryptographic Library";
// The status form's failure, for a record pointer that is null.
constexpr int32_t kNoRecord = -1;
}  // namespace

namespace cx {
// Shared with the TLS exports, which impose it in FIPS mode.
extern const char kCipherList[] =
    "DHE-RSA-AES256-SHA:AES256-SHA:DHE-RSA-AES128-SHA:AES128-SHA:DHE-RSA-AES256-SHA256:"
    "AES256-SHA256:DHE-RSA-AES128-SHA256:AES128-SHA256@STRENGTH";
}  // namespace cx

extern "C" const char *CypInfo(void) noexcept { return kInfo; }

extern "C" const char *CypGetCipherList(void) noexcept { return cx::kCipherList; }

extern "C" int32_t CypGetTimeOfDay(CypTimeOfDay *tv) noexcept {
    if (tv == nullptr) return kNoRecord;
    cx::os::wall_time t = cx::os::now();
    // Seconds since 1970, kept to their low 32 bits like the FILETIME quotient.
    tv->tv_sec = static_cast<uint32_t>(static_cast<uint64_t>(t.unix_seconds));
    tv->tv_usec = t.millisecond * 1000u;
    return 0;
}
