// The pairwise test of a fresh RSA key from the library: a signature and an
// encryption made with one half of the key must be undone by the other.
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <vector>

#include "commands.h"
#include "cxcrypt.h"

namespace cx::cli {
namespace {

bool rsa_pairwise_test() {
    std::unique_ptr<RSA, decltype(&CypRsaFree)> key(CypRsaGenerateKey(2048, RSA_F4, nullptr), CypRsaFree);
    if (key == nullptr || CypRsaSize(key.get()) != 256) return false;
    const int size = CypRsaSize(key.get());

    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>("cxcrypt self-test"), 17, digest);
    std::vector<unsigned char> sig(static_cast<size_t>(size));
    uint32_t sig_len = 0;
    if (CypRsaSign(key.get(), NID_sha256, sig.data(), &sig_len, digest, sizeof digest) != 1 ||
        CypRsaVerify(key.get(), NID_sha256, digest, sizeof digest, sig.data(), sig_len) != 1)
        return false;
    // A changed digest must not verify.
    digest[0] ^= 1;
    if (CypRsaVerify(key.get(), NID_sha256, digest, sizeof digest, sig.data(), sig_len) == 1) return false;

    std::vector<unsigned char> cipher(static_cast<size_t>(size)), plain(static_cast<size_t>(size));
    if (RSA_public_encrypt(sizeof digest, digest, cipher.data(), key.get(), RSA_PKCS1_PADDING) != size ||
        std::memcmp(cipher.data(), digest, sizeof digest) == 0)
        return false;
    return RSA_private_decrypt(size, cipher.data(), plain.data(), key.get(), RSA_PKCS1_PADDING) ==
               static_cast<int>(sizeof digest) &&
           std::memcmp(plain.data(), digest, sizeof digest) == 0;
}

}  // namespace

void add_pk_keygen_selftests(std::vector<self_test> &tests) {
    tests.push_back({"RSA-2048 key generation and pairwise test", rsa_pairwise_test});
}

}  // namespace cx::cli
