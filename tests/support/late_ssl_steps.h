// The first steps of both platforms' tests that libssl is bound late: a
// digest maps no libssl, and the first TLS call maps it where it is present.
#pragma once

#include <cstdint>

#include "cxcrypt.h"

namespace cx::test {

// 0 when the steps held, else the number of the step that failed (10 to 13).
inline int digest_then_first_tls_call(bool (*libssl_mapped)(), bool libssl_present) {
    if (libssl_mapped()) return 10;
    unsigned char md[32];
    uint32_t md_len = 0;
    if (CypSha256(md, &md_len, "abc", 3) != md || md_len != 32) return 11;
    if (libssl_mapped()) return 12;
    // Releasing nothing is a TLS call too, and needs no method.
    CypTlsCtxFree(nullptr);
    if (libssl_mapped() != libssl_present) return 13;
    return 0;
}

}  // namespace cx::test
