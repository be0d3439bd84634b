// Entropy gathering: SHA-256 over a snapshot of volatile process and system
// state. No pool of its own; every call takes a fresh sample.
#include <openssl/crypto.h>

#include <cstring>

#include "platform/system.h"
#include "rng/internal.h"
#include "sym/internal.h"
#include "rng/status.h"

namespace cx::rng {

constinit std::atomic<uint32_t> g_entropy_counter{0};

namespace {
std::atomic<system_random_fn> g_system_random{nullptr};

bool fill_from_system(void *buf, size_t len) noexcept {
    if (system_random_fn fn = g_system_random.load(std::memory_order_acquire)) return fn(buf, len);
    return os::system_random(buf, len);
}
}  // namespace

void entropy_counter_init() noexcept { g_entropy_counter.store(os::tick_count_ms(), std::memory_order_relaxed); }

void entropy_sample_fill(entropy_sample *sample) noexcept {
    // Fields whose source is missing or fails keep this cleared value (cursor
    // and message time have no source here).
    std::memset(sample, 0, sizeof *sample);
    // The bytes no source writes (after the message time, and the user-name
    // field past the name, which the name query then writes over) come from
    // the operating system's generator: the other fields are known or
    // guessable to anyone with the source, and the build's pool is in it.
    // Cleared when the generator fails.
    unsigned char fresh[sizeof sample->unused + sizeof sample->user_name];
    if (fill_from_system(fresh, sizeof fresh)) {
        std::memcpy(&sample->unused, fresh, sizeof sample->unused);
        std::memcpy(sample->user_name, fresh + sizeof sample->unused, sizeof sample->user_name);
    }
    OPENSSL_cleanse(fresh, sizeof fresh);
    sample->performance_counter = os::monotonic_ns();
    sample->process_id = os::process_id();
    sample->thread_id = os::thread_id();
    sample->counter = g_entropy_counter.fetch_add(1, std::memory_order_relaxed);
    sample->tick_count = os::tick_count_ms();
    os::memory_status(sample->memory_status);
    uint32_t name_len = kUserNameOffer;
    os::user_name(sample->user_name, &name_len);
}

void entropy_set_system_random_for_testing(system_random_fn fn) noexcept {
    g_system_random.store(fn, std::memory_order_release);
}

}  // namespace cx::rng

using namespace cx::rng;

extern "C" int32_t CypGenerateEntropy(unsigned char *out, int32_t len) noexcept {
    if (out == nullptr || len < 0) return kBadArgument;
    entropy_sample sample;
    entropy_sample_fill(&sample);
    // The bytes of CypSha256 without its provider fetch: the default X9.31
    // generator gathers its seed at load, in every host.
    unsigned char digest[32];
    cx::sym::sha256_without_provider(digest, &sample, sizeof sample);
    OPENSSL_cleanse(&sample, sizeof sample);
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
