// Private declarations of the public-key family.
#pragma once

#include <openssl/types.h>

#include <cstdint>

namespace cx {

// The key-generation progress callback of CypRsaGenerateKey.
using RsaGenCallback = int (*)(int, int, BN_GENCB *);

// CypRsaGenerateKey with the callback's argument pointer, which the export
// passes as null.
RSA *RsaGenerateKey(int32_t bits, uint32_t e, RsaGenCallback callback, void *cb_arg) noexcept;

// Sign-verify, then encrypt-decrypt with the key; 1 when both pass, else 0.
// Prints the reason of a failure; never modifies or releases the key.
int RsaPairwiseTest(RSA *key) noexcept;

// Test seam: called with every newly generated key of 1024 bits or more,
// before its pairwise test, so a test can make the key inconsistent.
void set_rsa_keygen_hook_for_testing(void (*hook)(RSA *key)) noexcept;

// Test seam: runs in place of the OpenSSL bring-up (null: the real one), so a
// test can see a failed bring-up reported and never retried.
void set_openssl_bringup_for_testing(int32_t (*bringup)()) noexcept;

// The libssl calls of the TLS exports. On Windows they are the library's
// imports; elsewhere libssl is loaded and they are looked up at the first
// call, so that a process that never uses TLS never maps libssl.
struct SslCalls {
    SSL_CTX *(*ctx_new)(const struct ssl_method_st *method);
    void (*ctx_free)(SSL_CTX *ctx);
    uint64_t (*ctx_get_options)(const SSL_CTX *ctx);
    uint64_t (*ctx_set_options)(SSL_CTX *ctx, uint64_t options);
    uint64_t (*ctx_clear_options)(SSL_CTX *ctx, uint64_t options);
    int (*ctx_set_cipher_list)(SSL_CTX *ctx, const char *ciphers);
};

// The table, complete, or null when libssl or one of its calls cannot be
// found; the answer of the first call holds for the life of the process.
const SslCalls *ssl_calls() noexcept;

// Test seam: the file name ssl_calls() loads, before its first call.
void set_ssl_library_for_testing(const char *name) noexcept;

}  // namespace cx
