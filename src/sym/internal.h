// Private declarations of the digests, AES and HMAC.
#pragma once

#include <openssl/evp.h>

namespace cx::sym {

// SHA-3 descriptors for the HMAC-SHA3 exports; not exported themselves.
const EVP_MD *sha3_256_md() noexcept;
const EVP_MD *sha3_384_md() noexcept;
const EVP_MD *sha3_512_md() noexcept;

}  // namespace cx::sym
