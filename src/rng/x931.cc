// ANSI X9.31 Appendix A.2.4 generator with AES-128, behind the built-in DRBG
// table.

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define CX_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif

#include "build_settings.h"
#include "cxcrypt.h"
#include "frame/internal.h"
#include "platform/byte_order.h"
#include "platform/system.h"
#include "rng/internal.h"
#include "rng/x931_internal.h"
#include "settings/internal.h"

namespace cx::rng {
namespace {

using Block = unsigned char[kX931BlockLen];

std::atomic<x931_dt_source> g_dt_source{nullptr};

void xor_block(unsigned char *out, const unsigned char *a, const unsigned char *b) noexcept {
    for (size_t i = 0; i < kX931BlockLen; ++i) out[i] = a[i] ^ b[i];
}

// Every state with a lock, for the fork handlers. Lock order: the registry,
// then a state's lock. Both are in use at load time, before this file's
// initialisers may have run: the lock is constant-initialised (ahead of every
// default-priority initialiser with MinGW, whose std::mutex has no constant
// initialiser), and the list is made at first use and never destroyed, as a
// fork() may still come from an exit-time handler.
#ifdef _WIN32
__attribute__((init_priority(101))) std::mutex g_states_lock;
#else
constinit std::mutex g_states_lock;
#endif
std::vector<x931_state *> &tracked_states() noexcept {
    using list = std::vector<x931_state *>;
    alignas(list) static unsigned char storage[sizeof(list)];
    static list *states = new (storage) list;
    return *states;
}
// How many fork()s this process descends through; bumped in each child.
std::atomic<uint32_t> g_fork_generation{0};

// Whether the fork handlers hold g_states_lock. Written by the forking thread
// only, under fork()'s own serialisation.
bool g_states_locked_for_fork = false;

// A state's lock comes before g_rng_lock, so these run before the random
// source's prepare handler. A thread that forks from the error-mode callback
// already holds g_rng_lock, and a thread holding a state's lock may be
// waiting for it: that fork only tries the locks. The child makes each lock
// anew whatever was taken; V gets a fresh sample there anyway.
void lock_states_for_fork() {
    bool try_only = t_holds_rng_lock;
    if (try_only) {
        g_states_locked_for_fork = g_states_lock.try_lock();
    } else {
        g_states_lock.lock();
        g_states_locked_for_fork = true;
    }
    if (!g_states_locked_for_fork) return;
    for (x931_state *state : tracked_states()) {
        if (try_only) {
            state->locked_for_fork = state->lock->try_lock();
        } else {
            state->lock->lock();
            state->locked_for_fork = true;
        }
    }
}

void unlock_states_after_fork() {
    if (!g_states_locked_for_fork) return;
    for (x931_state *state : tracked_states())
        if (std::exchange(state->locked_for_fork, false)) state->lock->unlock();
    g_states_lock.unlock();
}

// The child has only the forking thread, whose id changed, so the recursive
// locks it took cannot be released by it: each is made anew, unheld. A list
// whose lock could not be had may be in the middle of a change: it is left
// alone.
void renew_states_in_child() {
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
    if (!g_states_locked_for_fork) return;
    for (x931_state *state : tracked_states()) {
#ifdef CX_TSAN
        // ThreadSanitizer would otherwise count the lock held for good.
        if (state->locked_for_fork) {
            __tsan_mutex_pre_unlock(state->lock, __tsan_mutex_recursive_unlock);
            __tsan_mutex_post_unlock(state->lock, __tsan_mutex_recursive_unlock);
        }
#endif
        new (state->lock) std::recursive_mutex;
        state->locked_for_fork = false;
    }
    g_states_lock.unlock();
}

// Registers a state whose lock exists; false when no memory can be had.
bool track_state_locked(x931_state *state) noexcept {
    std::vector<x931_state *> &states = tracked_states();
    if (std::find(states.begin(), states.end(), state) != states.end()) return true;
    try {
        states.push_back(state);
    } catch (...) {
        return false;
    }
    return true;
}

void untrack_state(x931_state *state) noexcept {
    std::lock_guard<std::mutex> guard(g_states_lock);
    std::vector<x931_state *> &states = tracked_states();
    states.erase(std::remove(states.begin(), states.end(), state), states.end());
}

// A forked child's copy of V would repeat its parent's output: fold in a
// fresh sample, which holds the child's own process id among its sources.
void reseed_after_fork_locked(x931_state *state) noexcept {
    uint32_t generation = g_fork_generation.load(std::memory_order_relaxed);
    if (state->fork_generation == generation) return;
    unsigned char fresh[kX931BlockLen];
    CypGenerateEntropy(fresh, sizeof fresh);
    xor_block(state->V, state->V, fresh);
    OPENSSL_cleanse(fresh, sizeof fresh);
    state->fork_generation = generation;
}

// I = E(DT) of an earlier step of the same call. DT changes once a
// millisecond, so most steps of a long request reuse it.
struct dt_memo {
    Block dt;
    Block i;
    bool valid = false;
};

// ANSI X9.31 A.2.4 under a key already set up.
void next_block_keyed(aes_ecb_key &cipher, const unsigned char dt[kX931BlockLen], unsigned char v[kX931BlockLen],
                      unsigned char r[kX931BlockLen], dt_memo *memo) noexcept {
    Block i, t;
    if (memo != nullptr && memo->valid && std::memcmp(memo->dt, dt, kX931BlockLen) == 0) {
        std::memcpy(i, memo->i, kX931BlockLen);
    } else {
        cipher.encrypt(i, dt, 1);  // I = E(DT)
        if (memo != nullptr) {
            std::memcpy(memo->dt, dt, kX931BlockLen);
            std::memcpy(memo->i, i, kX931BlockLen);
            memo->valid = true;
        }
    }
    xor_block(t, i, v);
    cipher.encrypt(r, t, 1);  // R = E(I xor V)
    xor_block(t, r, i);
    cipher.encrypt(v, t, 1);  // V = E(R xor I)
    OPENSSL_cleanse(i, sizeof i);
    OPENSSL_cleanse(t, sizeof t);
}

// The state's cipher, set up again if K was replaced since (which also
// makes a memo of the old key worthless).
aes_ecb_key &keyed_cipher_locked(x931_state *state, dt_memo *memo) noexcept {
    if (!state->cipher.holds(state->key, 128)) {
        state->cipher.set(state->key, 128);
        if (memo != nullptr) memo->valid = false;
    }
    return state->cipher;
}

void current_dt(unsigned char dt[kX931BlockLen]) noexcept {
    if (x931_dt_source source = g_dt_source.load(std::memory_order_acquire)) {
        source(dt);
        return;
    }
    CypTimeOfDay tv{};
    CypGetTimeOfDay(&tv);
    x931_dt_from_time(tv, dt);
}

// The known-answer vector: DT is 2024-01-01 00:00:00.250 UTC (seconds
// 0x65920080, microseconds 250000) in the DT layout. R was computed with
// OpenSSL's command line, not with this code:
//   K=c3a5f1e2d4b60718293a4b5c6d7e8f90
//   DT=8000926590d003008000926590d00300
//   V=0f1e2d3c4b5a69788796a5b4c3d2e1f0
//   I=$(printf $DT | xxd -r -p | openssl enc -aes-128-ecb -nopad -K $K | xxd -p)
//   X=$(python3 -c "print('%032x' % (0x$I ^ 0x$V))")
//   R=$(printf $X | xxd -r -p | openssl enc -aes-128-ecb -nopad -K $K | xxd -p)
//   # I=0f6f4ae57248149de10b72ad182d04b5 R=ab7a8a8be744004bd165c6b3183455ee
constexpr Block kKatKey = {0xc3, 0xa5, 0xf1, 0xe2, 0xd4, 0xb6, 0x07, 0x18,
                           0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};
constexpr Block kKatDt = {0x80, 0x00, 0x92, 0x65, 0x90, 0xd0, 0x03, 0x00,
                          0x80, 0x00, 0x92, 0x65, 0x90, 0xd0, 0x03, 0x00};
constexpr Block kKatV = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                         0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
constexpr Block kKatR = {0xab, 0x7a, 0x8a, 0x8b, 0xe7, 0x44, 0x00, 0x4b,
                         0xd1, 0x65, 0xc6, 0xb3, 0x18, 0x34, 0x55, 0xee};

// One step at the current DT under the state's key; R is written to r.
void next_block_now_locked(x931_state *state, unsigned char r[kX931BlockLen], dt_memo *memo) noexcept {
    Block dt;
    current_dt(dt);
    next_block_keyed(keyed_cipher_locked(state, memo), dt, state->V, r, memo);
}

// Wipes and frees a state whose lock is already gone.
void free_state(x931_state *state) noexcept {
    state->~x931_state();
    OPENSSL_cleanse(state, sizeof *state);
    ::operator delete(state);
}

// The slots of the built-in table.

drbg_init_fn table_init;
drbg_set_rand_key_fn table_set_rand_key;
drbg_set_rand_seed_fn table_set_rand_seed;
drbg_add_rand_seed_entropy_fn table_add_rand_seed_entropy;
drbg_get_rand_bytes_fn table_get_rand_bytes;
drbg_cleanup_fn table_cleanup;
drbg_do_kat_tests_fn table_do_kat_tests;

// A given key or seed must hold at least one block; null means "not given".
bool short_input(const unsigned char *p, int32_t len) noexcept {
    return p != nullptr && len < static_cast<int32_t>(kX931BlockLen);
}

int32_t table_init(void **state, const unsigned char *key, int32_t key_len, const unsigned char *seed,
                   int32_t seed_len) {
    *state = nullptr;
    if (short_input(key, key_len) || short_input(seed, seed_len)) return x931::kFail;
    auto *s = static_cast<x931_state *>(::operator new(sizeof(x931_state), std::nothrow));
    if (s == nullptr) return x931::kNoState;
    if (x931_init(s, key, seed) != x931::kOk) {
        free_state(s);
        return x931::kInitFailed;
    }
    *state = s;
    return x931::kOk;
}

// Copies the first block of src into one of the state's blocks under its lock.
int32_t set_field(void *state, unsigned char (x931_state::*field)[kX931BlockLen], const unsigned char *src,
                  int32_t len) noexcept {
    // A null key or seed is refused like a short one.
    if (src == nullptr || len < static_cast<int32_t>(kX931BlockLen)) return x931::kFail;
    auto *s = static_cast<x931_state *>(state);
    if (s == nullptr || s->lock == nullptr) return x931::kFail;
    std::lock_guard<std::recursive_mutex> guard(*s->lock);
    std::memcpy(s->*field, src, kX931BlockLen);
    // A V the caller gave is this process's own: a fork before it must not
    // re-seed it. A new K alone leaves the copied V in place.
    if (field == &x931_state::V) s->fork_generation = g_fork_generation.load(std::memory_order_relaxed);
    return x931::kOk;
}

int32_t table_set_rand_key(void *state, const unsigned char *key, int32_t key_len) {
    return set_field(state, &x931_state::key, key, key_len);
}

int32_t table_set_rand_seed(void *state, const unsigned char *seed, int32_t seed_len) {
    return set_field(state, &x931_state::V, seed, seed_len);
}

int32_t table_add_rand_seed_entropy(void *state, const void *data, int32_t len) {
    if (data == nullptr || len < 1) return x931::kOk;
    auto *s = static_cast<x931_state *>(state);
    if (s == nullptr || s->lock == nullptr) return x931::kFail;
    x931_add_seed_entropy(s, data, len);
    return x931::kOk;
}

int32_t table_get_rand_bytes(void *state, unsigned char *out, int32_t len) {
    return x931_get_random_bytes(static_cast<x931_state *>(state), out, len);
}

int32_t table_cleanup(void *state) {
    auto *s = static_cast<x931_state *>(state);
    if (s == nullptr) return x931::kOk;
    int32_t result = x931_cleanup(s);
    free_state(s);
    return result;
}

int32_t table_do_kat_tests(void * /*state*/, int32_t force_failure) { return x931_kat(force_failure); }

}  // namespace

void x931_next_block(const unsigned char key[kX931BlockLen], const unsigned char dt[kX931BlockLen],
                     unsigned char v[kX931BlockLen], unsigned char r[kX931BlockLen]) noexcept {
    aes_ecb_key cipher;
    cipher.set(key, 128);
    next_block_keyed(cipher, dt, v, r, nullptr);
    cipher.release();
}

void x931_dt_from_time(const CypTimeOfDay &tv, unsigned char dt[kX931BlockLen]) noexcept {
    put_le32(dt, tv.tv_sec);
    put_le32(dt + 4, tv.tv_usec);
    std::memcpy(dt + 8, dt, 8);
}

int32_t x931_init(x931_state *state, const unsigned char *key, const unsigned char *seed) noexcept {
    // Held for the whole set-up, so that a fork() meets no half-made state.
    std::lock_guard<std::mutex> states_guard(g_states_lock);
    // Constructed afresh: the memory may be uninitialised.
    new (state) x931_state{};
    state->fork_generation = g_fork_generation.load(std::memory_order_relaxed);
    state->lock = new (std::nothrow) std::recursive_mutex;
    if (state->lock == nullptr) return x931::kFail;
    if (!track_state_locked(state)) {
        delete state->lock;
        state->lock = nullptr;
        return x931::kFail;
    }
    std::lock_guard<std::recursive_mutex> guard(*state->lock);
    std::memcpy(state->key, key != nullptr ? key : build::kX931DefaultKey, kX931BlockLen);
    if (seed != nullptr) {
        std::memcpy(state->V, seed, kX931BlockLen);
    } else {
        // A gathered V equal to the default key would be a weak seed: draw again.
        do {
            CypGenerateEntropy(state->V, kX931BlockLen);
        } while (std::memcmp(state->V, build::kX931DefaultKey, kX931BlockLen) == 0);
    }
    // The first block is never output: it only gives the continuous test a
    // block to compare with.
    next_block_now_locked(state, state->last_block, nullptr);
    return x931::kOk;
}

int32_t x931_get_random_bytes(x931_state *state, unsigned char *out, int32_t len) noexcept {
    if (state == nullptr) return x931::kFail;
    if (state->lock == nullptr && x931_init(state, nullptr, nullptr) != x931::kOk) return x931::kFail;
    std::lock_guard<std::recursive_mutex> guard(*state->lock);
    reseed_after_fork_locked(state);
    int32_t result = len;
    dt_memo memo;
    Block r;
    for (int32_t remaining = len; remaining > 0;) {
        next_block_now_locked(state, r, &memo);
        if (std::memcmp(r, state->last_block, kX931BlockLen) == 0) {
            if (FipsRegIsEnabled())
                FipsReportErrorW(
                    u"FIPS Error: %ws: RNG returned the same sequence of bytes on consecutive "
                    u"requests.",
                    u"x931_get_random_bytes");
            result = x931::kRepeatedBlock;
            break;
        }
        std::memcpy(state->last_block, r, kX931BlockLen);
        int32_t n = std::min(remaining, static_cast<int32_t>(kX931BlockLen));
        std::memcpy(out, r, static_cast<size_t>(n));
        out += n;
        remaining -= n;
    }
    OPENSSL_cleanse(r, sizeof r);
    OPENSSL_cleanse(&memo, sizeof memo);
    return result;
}

void x931_add_seed_entropy(x931_state *state, const void *data, int32_t len) noexcept {
    std::lock_guard<std::recursive_mutex> guard(*state->lock);
    unsigned char digest[32];
    uint32_t digest_len = sizeof digest;
    if (CypSha256(digest, &digest_len, data, len) == nullptr) {
        if (FipsRegIsEnabled())
            FipsReportErrorW(u"FIPS Error: %ws: Failed to obtain entropy.", u"x931_add_seed_entropy");
        return;
    }
    xor_block(state->V, state->V, digest);
    OPENSSL_cleanse(digest, sizeof digest);
}

int32_t x931_cleanup(x931_state *state) noexcept {
    if (state == nullptr || state->lock == nullptr) return x931::kOk;
    untrack_state(state);
    state->cipher.release();
    delete state->lock;
    state->lock = nullptr;
    return x931::kOk;
}

int32_t x931_kat(int32_t force_failure) noexcept {
    Block v, r;
    std::memcpy(v, kKatV, sizeof v);
    x931_next_block(kKatKey, kKatDt, v, r);
    if (force_failure != 0) r[0] = static_cast<unsigned char>(~r[0]);
    return std::memcmp(r, kKatR, sizeof r) == 0 ? x931::kOk : x931::kFail;
}

void x931_fork_init() noexcept {
    os::at_fork(lock_states_for_fork, unlock_states_after_fork, renew_states_in_child);
}

void x931_set_dt_source_for_testing(x931_dt_source source) noexcept {
    g_dt_source.store(source, std::memory_order_release);
}

extern const drbg_ops g_default_drbg_ops = {
    table_init,           table_set_rand_key, table_set_rand_seed, table_add_rand_seed_entropy,
    table_get_rand_bytes, table_cleanup,      table_do_kat_tests,
};

}  // namespace cx::rng
