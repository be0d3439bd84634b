/*
 * Builds throwaway keys and certificates for the tests: a key function's result goes into
 * self_signed, whose certificate to_der turns into bytes, and a failed generation, signing or
 * sizing call throws std::runtime_error.
 */
#include "tls/certs.h"

#include <openssl/rsa.h>

#include <stdexcept>

namespace cx::test {

Pkey rsa_key(unsigned bits) {
    Pkey key(EVP_RSA_gen(bits));
    if (!key) throw std::runtime_error("RSA key generation failed");
    return key;
}

Pkey ec_key() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("EC key generation failed");
    return key;
}

Cert self_signed(EVP_PKEY *key, const EVP_MD *md) {
    Cert cert(X509_new());
    if (!cert) throw std::runtime_error("X509_new failed");
    X509 *x = cert.get();
    X509_NAME *name = X509_get_subject_name(x);
    // Version 2 is the encoding of X.509 v3. The issuer is copied from the subject, so the CN must
    // be added first, and signing comes last because the signature covers the other fields.
    bool ok =
        X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(x), 0) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600) != nullptr &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("cxcrypt test"), -1, -1, 0) == 1 &&
        X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, key) == 1 && X509_sign(x, key, md) > 0;
    if (!ok) throw std::runtime_error("certificate signing failed");
    return cert;
}

Bytes to_der(X509 *cert) {
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) throw std::runtime_error("i2d_X509 failed");
    Bytes der(static_cast<size_t>(len));
    unsigned char *p = der.data();
    // The first call only measured. This one moves p past the bytes it writes, so it gets a
    // separate pointer.
    i2d_X509(cert, &p);
    return der;
}

}  // namespace cx::test
