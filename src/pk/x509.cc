#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "cxcrypt.h"

extern "C" X509 *CypX509New(void) noexcept { return X509_new(); }

extern "C" void CypX509Free(X509 *cert) noexcept { X509_free(cert); }

extern "C" X509 *CypX509Decode(const unsigned char *der, int32_t len) noexcept {
    if (der == nullptr || len <= 0) return nullptr;
    // d2i advances the pointer it is given; the caller's stays where it was.
    const unsigned char *p = der;
    return d2i_X509(nullptr, &p, len);
}

// The library's certificate rule: an RSA key of at least 2048 bits. Nothing
// else about the certificate is judged.
extern "C" int32_t CypX509IsFipsCompliant(X509 *cert) noexcept {
    if (cert == nullptr) return 0;
    EVP_PKEY *pkey = X509_get_pubkey(cert);
    if (pkey == nullptr) return 0;
    int32_t compliant = 0;
    if (RSA *rsa = EVP_PKEY_get1_RSA(pkey); rsa != nullptr) {
        const BIGNUM *n = nullptr;
        RSA_get0_key(rsa, &n, nullptr, nullptr);
        if (n != nullptr && BN_num_bits(n) >= 2048) compliant = 1;
        RSA_free(rsa);
    }
    EVP_PKEY_free(pkey);
    return compliant;
}
