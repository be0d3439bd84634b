#include <openssl/rsa.h>

#include "cxcrypt.h"

// Each export is one OpenSSL call with its result passed through; only the
// argument order is the library's own. OpenSSL reads the modulus of a key
// without looking, so a null key or an empty one from CypRsaNew is refused
// with the export's failure value first.

namespace {
bool has_modulus(const RSA *key) noexcept { return key != nullptr && RSA_get0_n(key) != nullptr; }
}  // namespace

extern "C" RSA *CypRsaNew(void) noexcept { return RSA_new(); }

extern "C" void CypRsaFree(RSA *key) noexcept { RSA_free(key); }

extern "C" int32_t CypRsaSize(const RSA *key) noexcept { return has_modulus(key) ? RSA_size(key) : 0; }

extern "C" int CypRsaSign(RSA *key, int32_t type, unsigned char *sig, uint32_t *sig_len,
                          const unsigned char *digest, uint32_t digest_len) noexcept {
    if (!has_modulus(key)) return 0;
    return RSA_sign(type, digest, digest_len, sig, sig_len, key);
}

extern "C" int CypRsaVerify(RSA *key, int32_t type, const unsigned char *digest, uint32_t digest_len,
                            const unsigned char *sig, uint32_t sig_len) noexcept {
    if (!has_modulus(key)) return 0;
    return RSA_verify(type, digest, digest_len, sig, sig_len, key);
}
