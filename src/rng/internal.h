// Private declarations of the random-number subsystem.
#pragma once

#include <openssl/aes.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "cxcrypt.h"
#include "rng/aes_ecb.h"

namespace cx::rng {

// ---------------------------------------------------------------------------
// CTR_DRBG core (AES-256, Block_Cipher_df, no prediction resistance). Plain
// data and pure functions: no lock here, callers serialise. Statuses are those
// of status.h: kDrbgOk / kDrbgFail.

inline constexpr int32_t kCtrDrbgKeyLen = 32;
inline constexpr int32_t kCtrDrbgKeyBits = 256;
inline constexpr int32_t kCtrDrbgBlockLen = 16;
inline constexpr int32_t kCtrDrbgSeedLen = 48;
inline constexpr int32_t kCtrDrbgDfMaxLen = 64;
inline constexpr uint32_t kCtrDrbgReseedInterval = 100000;

// Copyable; the key holds an OpenSSL context, freed with the state.
struct ctr_drbg_state {
    uint32_t reseed_counter = 0;
    aes_ecb_key key;
    unsigned char v[kCtrDrbgBlockLen] = {};
};

// One streaming BCC run; the chaining value is a separate buffer of the caller.
struct bcc_context {
    int32_t buffered;
    unsigned char block[kCtrDrbgBlockLen];
};

// Derivation-function tables, written only by ctr_drbg_init_tables.
extern AES_KEY g_df_key;
extern unsigned char g_df_chain[3][kCtrDrbgBlockLen];
extern AES_KEY g_zero_key;

// 0, or -1 when a key set-up fails. Must have run before any df or instantiate.
int32_t ctr_drbg_init_tables() noexcept;
void bcc_update(bcc_context *ctx, const unsigned char *data, int32_t len,
                unsigned char chain[kCtrDrbgBlockLen]) noexcept;
int32_t ctr_drbg_df(const unsigned char *const *inputs, const int32_t *lens, int32_t count, unsigned char *out,
                    int32_t out_len) noexcept;
// provided is kCtrDrbgSeedLen bytes or null; returns the key set-up's result.
int32_t ctr_drbg_update(ctr_drbg_state *state, const unsigned char *provided) noexcept;
int32_t ctr_drbg_instantiate(ctr_drbg_state *state, const unsigned char *entropy, int32_t entropy_len,
                             const unsigned char *nonce, int32_t nonce_len, const unsigned char *personalization,
                             int32_t personalization_len) noexcept;
int32_t ctr_drbg_reseed(ctr_drbg_state *state, const unsigned char *entropy, int32_t entropy_len,
                        const unsigned char *additional, int32_t additional_len) noexcept;
int32_t ctr_drbg_generate(ctr_drbg_state *state, unsigned char *out, int32_t out_len,
                          const unsigned char *additional, int32_t additional_len) noexcept;

// ---------------------------------------------------------------------------
// Process random source. Everything below is guarded by g_rng_lock; functions
// ending in _locked expect the caller to hold it.

inline constexpr int32_t kEntropyPoolLen = 32;
inline constexpr int32_t kRandomBlockLen = 32;
inline constexpr int32_t kNonceLen = 16;
inline constexpr int32_t kContinuousTestLimit = 10;
inline constexpr uint32_t kReinstantiateMark = 0xFFFFFFFFu;
inline constexpr unsigned char kPersonalization[] = {'O', 'r', 'v', 'e', 'x', 'R', 'B', 'G'};
inline constexpr char16_t kContinuousTestMessageW[] = u"DRBG continuous test failed (-1)\n";
inline constexpr char kContinuousTestMessage[] = "DRBG continuous test failed (-1)\n";

extern std::mutex g_rng_lock;
// Never destroyed: other threads may still draw while the process exits.
extern ctr_drbg_state &g_ctr_drbg;
extern uint32_t g_ctr_drbg_instantiated;
extern std::array<unsigned char, kEntropyPoolLen> g_entropy_pool;
extern unsigned char g_last_block[kRandomBlockLen];

// Whether this thread holds g_rng_lock: a fork() from code that runs under it
// (the host's error-mode callback) must not take it a second time.
inline thread_local bool t_holds_rng_lock = false;

// Holds g_rng_lock for a scope and marks it held by this thread. A holder
// keeps it for at most one batch of blocks (microseconds), so a thread that
// finds it taken tries again for about that long before it sleeps: a lock
// whose waiters all spin is released without a wake-up system call, which
// would otherwise leave it idle for a good part of each hand-over.
class rng_lock_guard {
public:
    explicit rng_lock_guard(std::mutex &lock) noexcept : lock_(lock) {
        bool held = lock_.try_lock();
        for (int i = 0; !held && i < kSpins; ++i) {
            cpu_relax();
            held = lock_.try_lock();
        }
        if (!held) lock_.lock();
        t_holds_rng_lock = true;
    }
    ~rng_lock_guard() {
        t_holds_rng_lock = false;
        lock_.unlock();
    }
    rng_lock_guard(const rng_lock_guard &) = delete;
    rng_lock_guard &operator=(const rng_lock_guard &) = delete;

private:
    static constexpr int kSpins = 2000;
    static void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    std::mutex &lock_;
};

void ctr_drbg_ensure_instantiated_locked() noexcept;
// One block through the continuous test into block (kRandomBlockLen bytes);
// kOk, or kContinuousTestFailed after the failure has been reported.
int32_t ctr_drbg_draw_block_locked(unsigned char *block) noexcept;
// CypGetRandomBytes: takes g_rng_lock once for each batch of up to
// kBlocksPerBatch blocks, and copies out without it.
inline constexpr int32_t kBlocksPerBatch = 64;
int32_t ctr_drbg_get_random_bytes(unsigned char *out, int32_t len) noexcept;
void ctr_drbg_add_seed_entropy_locked(const void *data, int32_t len) noexcept;

// Test seams, internal only: replace the generate call of the block loop and
// the nonce source of instantiation. Null restores the real one.
using generate_fn = int32_t (*)(ctr_drbg_state *state, unsigned char *out, int32_t out_len,
                                const unsigned char *additional, int32_t additional_len);
using nonce_fn = int32_t (*)(unsigned char *out, int32_t len);
void ctr_drbg_set_generate_for_testing(generate_fn fn) noexcept;
void ctr_drbg_set_nonce_source_for_testing(nonce_fn fn) noexcept;

// ---------------------------------------------------------------------------
// Entropy gathering.

// The record hashed by CypGenerateEntropy; layout fixed byte for byte.
struct entropy_sample {
    uint64_t performance_counter;
    int32_t cursor_x;
    int32_t cursor_y;
    uint32_t process_id;
    uint32_t thread_id;
    uint32_t counter;
    uint32_t tick_count;
    uint32_t message_time;
    uint32_t unused;
    unsigned char memory_status[56];
    char user_name[96];
};
static_assert(sizeof(entropy_sample) == 192);
static_assert(offsetof(entropy_sample, cursor_x) == 8);
static_assert(offsetof(entropy_sample, process_id) == 16);
static_assert(offsetof(entropy_sample, counter) == 24);
static_assert(offsetof(entropy_sample, message_time) == 32);
static_assert(offsetof(entropy_sample, memory_status) == 40);
static_assert(offsetof(entropy_sample, user_name) == 96);
inline constexpr uint32_t kUserNameOffer = 32;

extern std::atomic<uint32_t> g_entropy_counter;

// Start-up step: seeds the counter with the tick count.
void entropy_counter_init() noexcept;

// Load-time set-up of the random source's lock: a forked child must not
// inherit it held, nor the parent's generator state.
void rng_lock_init() noexcept;
// Clears and fills one sample.
void entropy_sample_fill(entropy_sample *sample) noexcept;
// Replaces the operating system's generator as the source of the sample's
// otherwise unwritten bytes (null restores it).
using system_random_fn = bool (*)(void *buf, size_t len);
void entropy_set_system_random_for_testing(system_random_fn fn) noexcept;

// ---------------------------------------------------------------------------
// DRBG self-tests.

int32_t ctr_drbg_self_test_locked(int32_t force_failure) noexcept;
int32_t ctr_drbg_run_test_vector_locked(ctr_drbg_test_vector *record) noexcept;

}  // namespace cx::rng
