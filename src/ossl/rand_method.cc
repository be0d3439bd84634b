#include <openssl/rand.h>

#include <atomic>

#include "cryptd/internal.h"
#include "cryptd/status.h"
#include "cxcrypt.h"
#include "ossl/internal.h"
#include "ossl/status.h"
#include "platform/system.h"

namespace {

// One daemon exchange per request; beyond this the process source serves it.
constexpr uint32_t kDaemonTimeoutMs = 5000;
constexpr uint32_t kDaemonRbgOptions = 0;

cx::RandSources g_sources = {cx::CryptdGetRandomBytes, CypGetRandomBytes};

// A daemon that is not ready costs each request its whole readiness wait, and
// a key takes hundreds of requests: after one such answer the requests of the
// next second go straight to the process source, then the daemon is asked
// again, so a daemon that starts is back in use within that second.
constexpr uint64_t kDaemonBackoffNs = 1'000'000'000;
std::atomic<uint64_t> g_daemon_asked_again_at_ns{0};
std::atomic<cx::RandClock> g_clock{nullptr};

uint64_t now_ns() noexcept {
    if (cx::RandClock clock = g_clock.load(std::memory_order_acquire)) return clock();
    return cx::os::monotonic_ns();
}

extern "C" {

// The library's generator seeds itself; OpenSSL's seed material is not needed.
static int rand_method_seed(const void *, int) { return 1; }
static void rand_method_cleanup(void) {}
static int rand_method_add(const void *, int, double) { return 1; }
static int rand_method_status(void) { return 1; }

}  // extern "C"

}  // namespace

extern "C" int CryptdRandBytes(unsigned char *buf, int num) noexcept {
    if (now_ns() >= g_daemon_asked_again_at_ns.load(std::memory_order_relaxed)) {
        int32_t daemon = g_sources.daemon(buf, num, kDaemonRbgOptions, kDaemonTimeoutMs);
        if (daemon >= 0) return cx::ossl::kRandOk;
        if (daemon == cx::cryptd::kTimeout)
            g_daemon_asked_again_at_ns.store(now_ns() + kDaemonBackoffNs, std::memory_order_relaxed);
    }
    // The daemon is down, slow or answered wrongly: serve the request here, silently.
    return g_sources.library(buf, num) >= 0 ? cx::ossl::kRandOk : cx::ossl::kRandFail;
}

namespace cx {

const RAND_METHOD CryptdRandMethod = {
    rand_method_seed, CryptdRandBytes, rand_method_cleanup, rand_method_add, CryptdRandBytes, rand_method_status,
};

RandClock set_rand_clock_for_testing(RandClock clock) noexcept {
    return g_clock.exchange(clock, std::memory_order_acq_rel);
}

RandSources set_rand_sources_for_testing(RandSources sources) noexcept {
    RandSources previous = g_sources;
    g_sources = sources;
    return previous;
}

}  // namespace cx
