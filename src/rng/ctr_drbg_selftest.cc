// DRBG self-test exports: one block of the process generator through the
// continuous test, and a caller's test vector on a local generator.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "rng/internal.h"
#include "rng/status.h"

namespace cx::rng {
namespace {

// The record is a wire format shared with hosts: 240 bytes, no padding.
static_assert(sizeof(ctr_drbg_test_vector) == 240);
static_assert(offsetof(ctr_drbg_test_vector, entropy_input) == 0);
static_assert(offsetof(ctr_drbg_test_vector, nonce) == 32);
static_assert(offsetof(ctr_drbg_test_vector, personalization_string) == 48);
static_assert(offsetof(ctr_drbg_test_vector, entropy_input_reseed) == 80);
static_assert(offsetof(ctr_drbg_test_vector, additional_input_reseed) == 112);
static_assert(offsetof(ctr_drbg_test_vector, additional_input_1) == 144);
static_assert(offsetof(ctr_drbg_test_vector, additional_input_2) == 176);
static_assert(offsetof(ctr_drbg_test_vector, returned_bits) == 208);

constexpr int32_t kFieldLen = 32;
constexpr int32_t kTestVectorLen = 240;

// An optional field of 32 zero bytes stands for "none".
int32_t optional_len(const unsigned char (&field)[kFieldLen]) {
    return std::any_of(std::begin(field), std::end(field), [](unsigned char b) { return b != 0; }) ? kFieldLen : 0;
}

int32_t run_steps(ctr_drbg_state *state, ctr_drbg_test_vector *r) {
    int32_t status = ctr_drbg_instantiate(state, r->entropy_input, kFieldLen, r->nonce, sizeof r->nonce,
                                          r->personalization_string, optional_len(r->personalization_string));
    if (status != kDrbgOk) return status;
    status = ctr_drbg_reseed(state, r->entropy_input_reseed, kFieldLen, r->additional_input_reseed,
                             optional_len(r->additional_input_reseed));
    if (status != kDrbgOk) return status;
    status = ctr_drbg_generate(state, r->returned_bits, kFieldLen, r->additional_input_1,
                               optional_len(r->additional_input_1));
    if (status != kDrbgOk) return status;
    return ctr_drbg_generate(state, r->returned_bits, kFieldLen, r->additional_input_2,
                             optional_len(r->additional_input_2));
}

}  // namespace

int32_t ctr_drbg_self_test_locked(int32_t force_failure) noexcept {
    // The draw instantiates the generator first when needed.
    unsigned char block[kRandomBlockLen];
    int32_t status = ctr_drbg_draw_block_locked(block);
    OPENSSL_cleanse(block, sizeof block);
    if (status != kOk) return kContinuousTestFailed;
    return force_failure != 0 ? kSelfTestForcedFailure : kOk;
}

int32_t ctr_drbg_run_test_vector_locked(ctr_drbg_test_vector *record) noexcept {
    // Also makes sure the derivation-function tables are ready.
    ctr_drbg_ensure_instantiated_locked();
    ctr_drbg_state local{};
    int32_t status = run_steps(&local, record);
    OPENSSL_cleanse(local.v, sizeof local.v);
    return status;
}

}  // namespace cx::rng

using namespace cx::rng;

extern "C" int32_t CypFipsKatCtrDrbgAes256(int32_t force_failure) noexcept {
    rng_lock_guard guard(g_rng_lock);
    return ctr_drbg_self_test_locked(force_failure);
}

extern "C" int32_t CypFipsTvCtrDrbgAes256(ctr_drbg_test_vector *record, int32_t len) noexcept {
    if (record == nullptr || len != kTestVectorLen) return kBadArgument;
    rng_lock_guard guard(g_rng_lock);
    return ctr_drbg_run_test_vector_locked(record);
}
