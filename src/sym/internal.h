// Private declarations of the digests, AES and HMAC.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace cx::sym {

// SHA-3 descriptors for the HMAC-SHA3 exports; not exported themselves.
const EVP_MD *sha3_256_md() noexcept;
const EVP_MD *sha3_384_md() noexcept;
const EVP_MD *sha3_512_md() noexcept;

// SHA-256 of OpenSSL's low-level functions: the bytes CypSha256 gives, with
// no provider, configuration or library context involved. For the
// generators' set-up at load, which must not start OpenSSL's machinery in
// every host (the host's own first EVP call does that, once).
unsigned char *sha256_without_provider(unsigned char md[32], const void *data, size_t len) noexcept;

// The one-shot exports' algorithms, as fetched from the default library
// context with its default properties and kept while neither its providers
// nor those properties change. Null when the calling thread has another
// default context or the fetch fails: the caller then uses OpenSSL's legacy
// descriptor, which gives the same result the slower way.
enum class Digest { kSha1, kSha256, kSha384, kSha512, kSha3_256, kSha3_384, kSha3_512 };
enum class Cipher { kAes128Cbc, kAes192Cbc, kAes256Cbc, kAes128Ecb, kAes192Ecb, kAes256Ecb };
const EVP_MD *fetched_digest(Digest d) noexcept;
const EVP_CIPHER *fetched_cipher(Cipher c) noexcept;

// For the one-shot HMAC exports: an HMAC context of the default context's
// HMAC with the digest set and no key, to be duplicated, never used itself.
// Null as above; the caller then uses HMAC().
const EVP_MAC_CTX *fetched_hmac_template(Digest d) noexcept;

// How many changes of the default context's providers or default properties
// have been seen.
uint32_t fetch_changes_for_testing() noexcept;

}  // namespace cx::sym
