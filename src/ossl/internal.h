// Private declarations of the OpenSSL bring-up and of the library's random
// generator as OpenSSL sees it (a legacy RAND method and a RAND provider).
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

// Fills buf with num random bytes, from the crypto daemon first and from the
// process random source when the daemon cannot deliver. Returns 1 when the
// buffer was filled, else 0. C linkage: it sits in OpenSSL's RAND_METHOD.
extern "C" int CryptdRandBytes(unsigned char *buf, int num) noexcept;

namespace cx {

// The legacy RAND method whose bytes and pseudorand entries are
// CryptdRandBytes; installed by the bring-up through the engine
// "CXT_FIPS_RNG_ENGINE".
extern const RAND_METHOD CryptdRandMethod;

// Registers and loads the built-in RAND provider "cxt_rng" in libctx (null:
// the default context) and makes it that context's DRBG type. Returns 1 on
// success or when the provider is already loaded, else 0. Not thread-safe
// against itself or CryptdRandProviderUnregister.
int CryptdRandProviderRegister(OSSL_LIB_CTX *libctx) noexcept;
// Unloads the provider if loaded and returns OpenSSL's result; 0 when none is.
int CryptdRandProviderUnregister() noexcept;
// Drops the provider handle without unloading it (its library context frees it).
void CryptdRandProviderForget() noexcept;

// Points OpenSSL at the executable's folder and loads the providers for the
// FIPS mode flag; in FIPS mode installs CryptdRandMethod. 0, or -1 when the
// engine or (outside FIPS mode) the provider search path cannot be set.
int32_t CryptdInitOpenSsl() noexcept;
// Forgets the provider handles and frees the FIPS library context. Returns 0.
int32_t CryptdFreeOpenSsl() noexcept;

// Test seams.

// The two sources behind CryptdRandBytes, replaceable so tests can count
// which one served a request. Returns the previous pair.
struct RandSources {
    int32_t (*daemon)(void *buf, int32_t size, uint32_t rbg_options, uint32_t timeout_ms) noexcept;
    int32_t (*library)(unsigned char *out, int32_t len) noexcept;
};
RandSources set_rand_sources_for_testing(RandSources sources) noexcept;
// Replaces the monotonic clock, in nanoseconds, of the daemon back-off (null
// restores it); returns the one replaced.
using RandClock = uint64_t (*)() noexcept;
RandClock set_rand_clock_for_testing(RandClock clock) noexcept;

// The bring-up's process-wide state, for inspection.
struct OsslState {
    OSSL_LIB_CTX *fips_ctx = nullptr;
    OSSL_PROVIDER *fips = nullptr;
    OSSL_PROVIDER *base = nullptr;
    OSSL_PROVIDER *legacy = nullptr;
    int32_t engine_installed = 0;
    ENGINE *engine = nullptr;  // kept, never released, once installed
};
const OsslState &ossl_state_for_testing() noexcept;
// CryptdInitOpenSsl with dir in place of the executable's folder.
int32_t init_openssl_in_for_testing(const std::string &dir) noexcept;

}  // namespace cx
