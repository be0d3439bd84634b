// The process random source: one CTR_DRBG behind g_rng_lock, instantiated from
// the entropy pool, with a continuous test on every 32-byte block.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "build_settings.h"
#include "frame/internal.h"
#include "rng/internal.h"
#include "rng/x931_internal.h"
#include "platform/system.h"
#include "rng/status.h"

namespace cx::rng {

// Constant-initialised: usable before any static initialiser has run, so the
// load-time steps that draw random bytes need no set-up of the lock. MinGW's
// std::mutex has no constant initialiser; there it is initialised ahead of
// every default-priority initialiser, the load-time start-up included.
#ifdef _WIN32
__attribute__((init_priority(101))) std::mutex g_rng_lock;
#else
constinit std::mutex g_rng_lock;
#endif
namespace {
// Storage whose destructor does nothing: the generator outlives every
// exit-time handler.
union forever_state {
    ctr_drbg_state state;
    constexpr forever_state() : state() {}
    ~forever_state() {}
};
constinit forever_state g_ctr_drbg_storage;
}  // namespace
constinit ctr_drbg_state &g_ctr_drbg = g_ctr_drbg_storage.state;
uint32_t g_ctr_drbg_instantiated = 0;
// The pool's initial content is a build setting, constant-initialised so it is
// in place before the first load-time request.
constinit std::array<unsigned char, kEntropyPoolLen> g_entropy_pool = std::to_array(build::kEntropyPoolSeed);
unsigned char g_last_block[kRandomBlockLen] = {};

namespace {

generate_fn g_generate = nullptr;
nonce_fn g_nonce_source = nullptr;

int32_t generate_block(unsigned char *block) {
    if (g_generate != nullptr) return g_generate(&g_ctr_drbg, block, kRandomBlockLen, nullptr, 0);
    return ctr_drbg_generate(&g_ctr_drbg, block, kRandomBlockLen, nullptr, 0);
}

// fork() copies the generator: parent and child would go on returning the
// same bytes. The child re-instantiates at its next request instead (with a
// nonce of its own, as the sample holds its process id), and the lock is held
// across the fork so that no child starts with it taken by a vanished thread.
// A thread that forks while it holds the lock itself (from the host's
// error-mode callback) keeps holding it on both sides, and releases it as it
// leaves; the handlers then neither take nor release it. Written only by the
// lock's holder.
bool g_forking_thread_holds_lock = false;
void lock_for_fork() {
    if (t_holds_rng_lock) {
        g_forking_thread_holds_lock = true;
        return;
    }
    g_rng_lock.lock();
    g_forking_thread_holds_lock = false;
}
void unlock_after_fork() {
    if (!g_forking_thread_holds_lock) g_rng_lock.unlock();
}
void reinstantiate_after_fork() {
    g_ctr_drbg_instantiated = 0;
    g_ctr_drbg.reseed_counter = kReinstantiateMark;
    if (!g_forking_thread_holds_lock) g_rng_lock.unlock();
}

void report_continuous_test_failure() {
    CypFipsEnterErrorMode(kContinuousTestMessageW);
    DebugPrint("%s", kContinuousTestMessage);
}

}  // namespace

void rng_lock_init() noexcept {
    os::at_fork(lock_for_fork, unlock_after_fork, reinstantiate_after_fork);
    // After this file's: prepare handlers run last registered first, and an
    // X9.31 state's lock comes before g_rng_lock (a state reseeds from the
    // gatherer, which takes it).
    x931_fork_init();
}

void ctr_drbg_ensure_instantiated_locked() noexcept {
    if (g_ctr_drbg_instantiated != 0 && g_ctr_drbg.reseed_counter < kCtrDrbgReseedInterval) return;
    ctr_drbg_init_tables();
    unsigned char nonce[kNonceLen] = {};
    if (g_nonce_source != nullptr)
        g_nonce_source(nonce, kNonceLen);
    else
        CypGenerateEntropy(nonce, kNonceLen);
    ctr_drbg_instantiate(&g_ctr_drbg, g_entropy_pool.data(), kEntropyPoolLen, nonce, kNonceLen, kPersonalization,
                         sizeof kPersonalization);
    g_ctr_drbg_instantiated = 1;
    OPENSSL_cleanse(nonce, sizeof nonce);
}

int32_t ctr_drbg_draw_block_locked(unsigned char *block) noexcept {
    for (int32_t equal = 0;;) {
        ctr_drbg_ensure_instantiated_locked();
        generate_block(block);
        if (std::memcmp(block, g_last_block, kRandomBlockLen) != 0) {
            std::memcpy(g_last_block, block, kRandomBlockLen);
            return kOk;
        }
        if (++equal == kContinuousTestLimit) {
            // The repeated block is never released.
            OPENSSL_cleanse(block, kRandomBlockLen);
            report_continuous_test_failure();
            return kContinuousTestFailed;
        }
    }
}

int32_t ctr_drbg_get_random_bytes(unsigned char *out, int32_t len) noexcept {
    // A null buffer is treated as nothing to write rather than a crash; even
    // a request for nothing instantiates the generator on first use.
    if (len < 1 || out == nullptr) {
        rng_lock_guard guard(g_rng_lock);
        ctr_drbg_ensure_instantiated_locked();
        return 0;
    }
    // The lock is taken once for a batch of blocks, which are drawn in the one
    // sequence of the generator and copied out after its release: threads
    // that draw at once take turns by batch rather than by block.
    unsigned char batch[kBlocksPerBatch * kRandomBlockLen];
    int32_t total = 0;
    int32_t result = kOk;
    int32_t used = 0;  // bytes of batch written, to wipe
    while (total < len && result == kOk) {
        const int32_t wanted = std::min(kBlocksPerBatch, (len - total - 1) / kRandomBlockLen + 1);
        int32_t drawn = 0;
        {
            rng_lock_guard guard(g_rng_lock);
            for (; drawn < wanted; ++drawn) {
                result = ctr_drbg_draw_block_locked(batch + drawn * kRandomBlockLen);
                if (result != kOk) break;
            }
        }
        // Blocks accepted before a failure still reach the caller.
        used = std::max(used, std::min(drawn + 1, wanted) * kRandomBlockLen);
        const int32_t n = std::min(drawn * kRandomBlockLen, len - total);
        std::memcpy(out + total, batch, static_cast<size_t>(n));
        total += n;
    }
    OPENSSL_cleanse(batch, static_cast<size_t>(used));
    return result == kOk ? total : result;
}

void ctr_drbg_add_seed_entropy_locked(const void *data, int32_t len) noexcept {
    unsigned char digest[kEntropyPoolLen];
    uint32_t digest_len = 0;
    // A length of 0 hashes the empty string: it still changes the pool.
    CypSha256(digest, &digest_len, data, len);
    for (int32_t i = 0; i < kEntropyPoolLen; ++i) g_entropy_pool[i] ^= digest[i];
    g_ctr_drbg_instantiated = 0;
    g_ctr_drbg.reseed_counter = kReinstantiateMark;
    OPENSSL_cleanse(digest, sizeof digest);
}

void ctr_drbg_set_generate_for_testing(generate_fn fn) noexcept {
    rng_lock_guard guard(g_rng_lock);
    g_generate = fn;
}

void ctr_drbg_set_nonce_source_for_testing(nonce_fn fn) noexcept {
    rng_lock_guard guard(g_rng_lock);
    g_nonce_source = fn;
}

}  // namespace cx::rng

using namespace cx::rng;

extern "C" int32_t CypGetRandomBytes(unsigned char *out, int32_t len) noexcept {
    return ctr_drbg_get_random_bytes(out, len);
}

extern "C" int32_t CypAddRandSeedEntropy(const void *data, int32_t len) noexcept {
    if (data == nullptr || len < 0) return 0;
    rng_lock_guard guard(g_rng_lock);
    ctr_drbg_add_seed_entropy_locked(data, len);
    return 0;
}
