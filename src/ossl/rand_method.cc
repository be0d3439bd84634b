#include <openssl/rand.h>

#include "cryptd/internal.h"
#include "cxcrypt.h"
#include "ossl/internal.h"
#include "ossl/status.h"

namespace {

// One daemon exchange per request; beyond this the process source serves it.
constexpr uint32_t kDaemonTimeoutMs = 5000;
constexpr uint32_t kDaemonRbgOptions = 0;

cx::RandSources g_sources = {cx::CryptdGetRandomBytes, CypGetRandomBytes};

extern "C" {

// The library's generator seeds itself; OpenSSL's seed material is not needed.
static int rand_method_seed(const void *, int) { return 1; }
static void rand_method_cleanup(void) {}
static int rand_method_add(const void *, int, double) { return 1; }
static int rand_method_status(void) { return 1; }

}  // extern "C"

}  // namespace

extern "C" int CryptdRandBytes(unsigned char *buf, int num) noexcept {
    if (g_sources.daemon(buf, num, kDaemonRbgOptions, kDaemonTimeoutMs) >= 0) return cx::ossl::kRandOk;
    // The daemon is down, slow or answered wrongly: serve the request here, silently.
    return g_sources.library(buf, num) >= 0 ? cx::ossl::kRandOk : cx::ossl::kRandFail;
}

namespace cx {

const RAND_METHOD CryptdRandMethod = {
    rand_method_seed, CryptdRandBytes, rand_method_cleanup,
    rand_method_add,  CryptdRandBytes, rand_method_status,
};

RandSources set_rand_sources_for_testing(RandSources sources) noexcept {
    RandSources previous = g_sources;
    g_sources = sources;
    return previous;
}

}  // namespace cx
