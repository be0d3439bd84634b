// The CypDrbg exports: each forwards to the operation in its handle's table.
// A null handle stands for the default handle.

#include "cxcrypt.h"
#include "rng/x931_internal.h"

namespace cx::rng {

drbg_handle g_default_drbg = {nullptr, nullptr};

void drbg_setup_default() noexcept {
    if (g_default_drbg.state != nullptr) return;
    CypDrbgInit(&g_default_drbg, &g_default_drbg_ops, nullptr, 0, nullptr, 0);
}

namespace {

drbg_handle *resolve(drbg_handle *handle) noexcept { return handle != nullptr ? handle : &g_default_drbg; }

// Calls one slot of the handle's table with its state. A handle that was
// never given a table, or a caller's table with an empty slot, fails instead
// of jumping through a null pointer.
template <auto Slot, typename... Args>
int32_t forward(drbg_handle *handle, Args... args) noexcept {
    handle = resolve(handle);
    if (handle->ops == nullptr || handle->ops->*Slot == nullptr) return x931::kFail;
    return (handle->ops->*Slot)(handle->state, args...);
}

}  // namespace
}  // namespace cx::rng

extern "C" int32_t CypDrbgInit(drbg_handle *handle, const drbg_ops *ops, const unsigned char *key, int32_t key_len,
                               const unsigned char *seed, int32_t seed_len) noexcept {
    handle = cx::rng::resolve(handle);
    if (handle == &cx::rng::g_default_drbg && handle->state != nullptr) return cx::rng::x931::kOk;
    const drbg_ops *table = ops != nullptr ? ops : &cx::rng::g_default_drbg_ops;
    if (table->init == nullptr) return cx::rng::x931::kFail;
    handle->state = nullptr;
    handle->ops = table;
    return table->init(&handle->state, key, key_len, seed, seed_len);
}

extern "C" int32_t CypDrbgSetRandKey(drbg_handle *handle, const unsigned char *key, int32_t key_len) noexcept {
    return cx::rng::forward<&drbg_ops::setRandKey>(handle, key, key_len);
}

extern "C" int32_t CypDrbgSetRandSeed(drbg_handle *handle, const unsigned char *seed, int32_t seed_len) noexcept {
    return cx::rng::forward<&drbg_ops::setRandSeed>(handle, seed, seed_len);
}

extern "C" int32_t CypDrbgAddRandSeedEntropy(drbg_handle *handle, const void *data, int32_t len) noexcept {
    return cx::rng::forward<&drbg_ops::addRandSeedEntropy>(handle, data, len);
}

extern "C" int32_t CypDrbgGetRandBytes(drbg_handle *handle, unsigned char *out, int32_t len) noexcept {
    if (out == nullptr && len > 0) return cx::rng::x931::kFail;
    return cx::rng::forward<&drbg_ops::getRandBytes>(handle, out, len);
}

extern "C" int32_t CypDrbgCleanup(drbg_handle *handle) noexcept {
    // The default generator lives as long as the process.
    if (handle == nullptr || handle == &cx::rng::g_default_drbg) return cx::rng::x931::kOk;
    int32_t result = cx::rng::forward<&drbg_ops::cleanup>(handle);
    // The built-in cleanup frees the state: a pointer left behind would invite
    // a use after free on the next call. A caller's table keeps its own rules.
    if (handle->ops == &cx::rng::g_default_drbg_ops) handle->state = nullptr;
    return result;
}

extern "C" int32_t CypDrbgDoKatTests(drbg_handle *handle, int32_t force_failure) noexcept {
    return cx::rng::forward<&drbg_ops::doKatTests>(handle, force_failure);
}
