// CypX509Decode on any bytes, and the compliance check on whatever decodes.
#include <openssl/x509.h>

#include <climits>

#include "cxcrypt.h"
#include "fuzz_support.h"

// Sets up the environment once, then takes each input through decoding, a check of the compliance
// result's range, and release.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    cx::fuzz::private_environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The decoder's length is a signed 32-bit value, so a larger size would not survive the cast.
    if (size > INT_MAX) return 0;
    X509 *cert = CypX509Decode(data, static_cast<int32_t>(size));
    if (cert != nullptr) {
        int32_t compliant = CypX509IsFipsCompliant(cert);
        cx::fuzz::check(compliant == 0 || compliant == 1, "compliance is neither yes nor no");
        CypX509Free(cert);
    }
    return 0;
}
