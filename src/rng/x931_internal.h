// Private declarations of the DRBG handles and the X9.31 AES-128 generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "cxcrypt.h"
#include "rng/aes_ecb.h"

namespace cx::rng {

// Result codes of the built-in DRBG table.
namespace x931 {
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kFail = -1;             // short key or seed, no state, KAT mismatch
inline constexpr int32_t kNoState = -2;          // the state could not be allocated
inline constexpr int32_t kInitFailed = -3;       // its lock could not be created
inline constexpr int32_t kRepeatedBlock = -999;  // continuous test failed
}  // namespace x931

inline constexpr size_t kX931BlockLen = 16;

// Behind the built-in table. Key, V, last block and cipher are guarded by
// lock, which x931_init creates; null before.
struct x931_state {
    std::recursive_mutex *lock;
    unsigned char key[kX931BlockLen];
    unsigned char V[kX931BlockLen];
    unsigned char last_block[kX931BlockLen];
    // K set up for encryption; set up again when it no longer holds K.
    aes_ecb_key cipher;
    // The process's fork count when V was last made this process's own: a
    // forked child re-seeds V before its first step.
    uint32_t fork_generation;
    // Whether the fork handlers took lock, so that the parent lets go of it.
    bool locked_for_fork;
};

// One step of ANSI X9.31 A.2.4 with AES-128 under key: R is written to r and
// v advances. Pure; no lock.
void x931_next_block(const unsigned char key[kX931BlockLen], const unsigned char dt[kX931BlockLen],
                     unsigned char v[kX931BlockLen], unsigned char r[kX931BlockLen]) noexcept;

// DT of a time of day: seconds and microseconds little-endian, then those 8
// bytes again.
void x931_dt_from_time(const CypTimeOfDay &tv, unsigned char dt[kX931BlockLen]) noexcept;

// Clears *state, creates its lock, sets K (the default key when key is null)
// and V (gathered when seed is null; 16 bytes each) and primes the continuous
// test. -1 when the lock cannot be created.
int32_t x931_init(x931_state *state, const unsigned char *key, const unsigned char *seed) noexcept;
int32_t x931_get_random_bytes(x931_state *state, unsigned char *out, int32_t len) noexcept;
// V ^= the first 16 bytes of SHA-256(data), under the state's lock.
void x931_add_seed_entropy(x931_state *state, const void *data, int32_t len) noexcept;
// Releases the lock; 0.
int32_t x931_cleanup(x931_state *state) noexcept;
// The known-answer test: 0 on a match, -1 otherwise; force_failure spoils R.
int32_t x931_kat(int32_t force_failure) noexcept;

extern const drbg_ops g_default_drbg_ops;
// The handle a null handle stands for; set up at load.
extern drbg_handle g_default_drbg;

// Load-time set-up of g_default_drbg with the built-in table, no key, no seed.
void drbg_setup_default() noexcept;

// Load-time: keeps every X9.31 state sound across fork(). The states' locks
// are held across it, so that no child starts with one taken by a thread it
// does not have, and a child re-seeds each V before its next step, so that it
// never returns its parent's bytes.
void x931_fork_init() noexcept;

// Replaces the clock as the source of each step's DT (null restores it), so
// that tests can give two generators the same DT or force a repeated block.
using x931_dt_source = void (*)(unsigned char dt[kX931BlockLen]);
void x931_set_dt_source_for_testing(x931_dt_source source) noexcept;

}  // namespace cx::rng
