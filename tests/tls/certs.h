// Keys and self-signed certificates made on the spot with OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "support/hex.h"

namespace cx::test {

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509 *c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey rsa_key(unsigned bits);
Pkey ec_key();  // P-256

// A self-signed certificate for key, signed with md, valid for a day.
Cert self_signed(EVP_PKEY *key, const EVP_MD *md);

Bytes to_der(X509 *cert);

}  // namespace cx::test
