// The smallest host that uses libcrypto: one SHA-256 digest and one
// RAND_bytes, then it ends; for the process-start figure. Built twice:
// linked to libcxcrypt.so as well (which runs its start-up at load), and
// linked to libcrypto alone as its peer. argv[1] is never given; the call
// only keeps the link to the library.
#include <openssl/evp.h>
#include <openssl/rand.h>
#ifdef CXCRYPT_START_HOST_WITH_LIBRARY
#include "cxcrypt.h"
#endif

int main([[maybe_unused]] int argc, char **) {
#ifdef CXCRYPT_START_HOST_WITH_LIBRARY
    if (argc > 1) return CypInfo() != nullptr ? 0 : 1;
#endif
    unsigned char md[EVP_MAX_MD_SIZE], random[16];
    unsigned int md_len = 0;
    if (EVP_Digest("abc", 3, md, &md_len, EVP_sha256(), nullptr) != 1) return 1;
    return RAND_bytes(random, sizeof random) == 1 ? 0 : 1;
}
