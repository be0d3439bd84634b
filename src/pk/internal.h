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

}  // namespace cx
