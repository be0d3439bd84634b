// Entropy gathering: SHA-256 over a snapshot of volatile process and system
// state. No pool of its own; every call takes a fresh sample.
#include <openssl/crypto.h>

#include <cstring>

#include "platform/system.h"
#include "rng/internal.h"
#include "rng/status.h"

namespace cx::rng {

constinit std::atomic<uint32_t> g_entropy_counter{0};

void entropy_counter_init() noexcept {
    g_entropy_counter.store(os::tick_count_ms(), std::memory_order_relaxed);
}

void entropy_sample_fill(entropy_sample *sample) noexcept {
    // Fields whose source is missing or fails keep this cleared value (cursor
    // and message time have no source here).
    std::memset(sample, 0, sizeof *sample);
    sample->performance_counter = os::monotonic_ns();
    sample->process_id = os::process_id();
    sample->thread_id = os::thread_id();
    sample->counter = g_entropy_counter.fetch_add(1, std::memory_order_relaxed);
    sample->tick_count = os::tick_count_ms();
    os::memory_status(sample->memory_status);
    uint32_t name_len = kUserNameOffer;
    os::user_name(sample->user_name, &name_len);
}

}  // namespace cx::rng

using namespace cx::rng;

extern "C" int32_t CypGenerateEntropy(unsigned char *out, int32_t len) noexcept {
    if (out == nullptr || len < 0) return kBadArgument;
    entropy_sample sample;
    entropy_sample_fill(&sample);
    unsigned char digest[32];
    uint32_t digest_len = 0;
    unsigned char *md = CypSha256(digest, &digest_len, &sample, sizeof sample);
    OPENSSL_cleanse(&sample, sizeof sample);
    if (md == nullptr) return kFail;
    if (len <= 32) {
        std::memcpy(out, digest, static_cast<size_t>(len));
    } else {
        std::memcpy(out, digest, sizeof digest);
        // Takes g_rng_lock: the library's own calls ask for 16 bytes and never
        // get here, as they may already hold it.
        CypGetRandomBytes(out + 32, len - 32);
    }
    OPENSSL_cleanse(digest, sizeof digest);
    return len;
}
