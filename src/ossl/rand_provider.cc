// The library's generator as an OpenSSL RAND provider, "cxt_rng". Its
// contexts hold only a state word; every request goes to CryptdRandBytes.

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <climits>

#include "ossl/internal.h"
#include "ossl/status.h"
#include "platform/library.h"

namespace {

constexpr char kProviderName[] = "cxt_rng";
// Above any strength OpenSSL asks for, so no request is refused for strength.
constexpr unsigned int kStrength = 500;
// Larger requests are split by OpenSSL into pieces whose count fits the
// daemon path's signed 32-bit length.
constexpr size_t kMaxRequest = 0x7FFFFFFF;
// EVP_RAND_STATE_UNINITIALISED and EVP_RAND_STATE_READY.
constexpr int32_t kStateUninitialised = 0;
constexpr int32_t kStateReady = 1;

OSSL_PROVIDER *g_rand_provider = nullptr;

extern "C" {

static OSSL_FUNC_rand_newctx_fn rng_newctx;
static OSSL_FUNC_rand_freectx_fn rng_freectx;
static OSSL_FUNC_rand_instantiate_fn rng_instantiate;
static OSSL_FUNC_rand_uninstantiate_fn rng_uninstantiate;
static OSSL_FUNC_rand_generate_fn rng_generate;
static OSSL_FUNC_rand_enable_locking_fn rng_enable_locking;
static OSSL_FUNC_rand_gettable_ctx_params_fn rng_gettable_ctx_params;
static OSSL_FUNC_rand_get_ctx_params_fn rng_get_ctx_params;
static OSSL_FUNC_provider_query_operation_fn rng_query_operation;
static OSSL_provider_init_fn rng_provider_init;

static void *rng_newctx(void *, void *, const OSSL_DISPATCH *) {
    auto *state = static_cast<int32_t *>(OPENSSL_malloc(sizeof(int32_t)));
    if (state != nullptr) *state = kStateUninitialised;
    return state;
}

static void rng_freectx(void *vctx) { OPENSSL_free(vctx); }

static int rng_instantiate(void *vctx, unsigned int, int, const unsigned char *, size_t, const OSSL_PARAM[]) {
    *static_cast<int32_t *>(vctx) = kStateReady;
    return 1;
}

static int rng_uninstantiate(void *vctx) {
    *static_cast<int32_t *>(vctx) = kStateUninitialised;
    return 1;
}

static int rng_generate(void *, unsigned char *out, size_t outlen, unsigned int, int, const unsigned char *,
                        size_t) {
    // max_request keeps outlen in range; refuse rather than truncate if not.
    if (outlen > static_cast<size_t>(INT_MAX)) return cx::ossl::kRandFail;
    return CryptdRandBytes(out, static_cast<int>(outlen));
}

// The contexts keep no shared state, so there is nothing to lock.
static int rng_enable_locking(void *) { return 1; }

const OSSL_PARAM kGettableCtxParams[] = {
    OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
    OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
    OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr),
    OSSL_PARAM_END,
};

static const OSSL_PARAM *rng_gettable_ctx_params(void *, void *) { return kGettableCtxParams; }

static int rng_get_ctx_params(void *vctx, OSSL_PARAM params[]) {
    OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
    if (p != nullptr && !OSSL_PARAM_set_int(p, *static_cast<int32_t *>(vctx))) return 0;
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
    if (p != nullptr && !OSSL_PARAM_set_uint(p, kStrength)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, kMaxRequest)) return 0;
    return 1;
}

}  // extern "C"

template <typename Fn>
OSSL_DISPATCH entry(int id, Fn *fn) {
    return {id, reinterpret_cast<void (*)(void)>(fn)};
}

const OSSL_DISPATCH kRandFunctions[] = {
    entry(OSSL_FUNC_RAND_NEWCTX, rng_newctx),
    entry(OSSL_FUNC_RAND_FREECTX, rng_freectx),
    entry(OSSL_FUNC_RAND_INSTANTIATE, rng_instantiate),
    entry(OSSL_FUNC_RAND_UNINSTANTIATE, rng_uninstantiate),
    entry(OSSL_FUNC_RAND_GENERATE, rng_generate),
    entry(OSSL_FUNC_RAND_ENABLE_LOCKING, rng_enable_locking),
    entry(OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, rng_gettable_ctx_params),
    entry(OSSL_FUNC_RAND_GET_CTX_PARAMS, rng_get_ctx_params),
    {0, nullptr},
};

const OSSL_ALGORITHM kRandAlgorithms[] = {
    {kProviderName, "provider=orx_rng,fips=yes", kRandFunctions, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

extern "C" {

static const OSSL_ALGORITHM *rng_query_operation(void *, int operation_id, int *no_cache) {
    *no_cache = 0;
    return operation_id == OSSL_OP_RAND ? kRandAlgorithms : nullptr;
}

}  // extern "C"

const OSSL_DISPATCH kProviderFunctions[] = {
    entry(OSSL_FUNC_PROVIDER_QUERY_OPERATION, rng_query_operation),
    {0, nullptr},
};

extern "C" {

static int rng_provider_init(const OSSL_CORE_HANDLE *, const OSSL_DISPATCH *, const OSSL_DISPATCH **out,
                             void **provctx) {
    *out = kProviderFunctions;
    *provctx = nullptr;
    return 1;
}

}  // extern "C"

}  // namespace

namespace cx {

int CryptdRandProviderRegister(OSSL_LIB_CTX *libctx) noexcept {
    if (g_rand_provider != nullptr) return ossl::kRandOk;
    // The context keeps our init function and dispatch tables for its whole
    // life, past any unloading of this library by its host.
    os::pin_module_of(reinterpret_cast<const void *>(&rng_provider_init));
    if (OSSL_PROVIDER_add_builtin(libctx, kProviderName, rng_provider_init) != 1) return ossl::kRandFail;
    // Keep fallbacks: the context still needs the default provider's seed source.
    g_rand_provider = OSSL_PROVIDER_try_load(libctx, kProviderName, 1);
    if (g_rand_provider == nullptr) return ossl::kRandFail;
    RAND_set_DRBG_type(libctx, kProviderName, nullptr, nullptr, nullptr);
    return ossl::kRandOk;
}

int CryptdRandProviderUnregister() noexcept {
    if (g_rand_provider == nullptr) return 0;
    int result = OSSL_PROVIDER_unload(g_rand_provider);
    g_rand_provider = nullptr;
    return result;
}

void CryptdRandProviderForget() noexcept { g_rand_provider = nullptr; }

}  // namespace cx
