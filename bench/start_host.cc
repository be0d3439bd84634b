// The smallest host: started and ended, for the process-start figure. Built
// twice: linked to libcxcrypt.so (which runs its start-up at load), and
// linked to libcrypto alone as its peer. argv[1] is never given; the call
// only keeps the link to the library.
#ifdef CXCRYPT_START_HOST_WITH_LIBRARY
#include "cxcrypt.h"
#else
#include <openssl/crypto.h>
#endif

int main(int argc, char **) {
#ifdef CXCRYPT_START_HOST_WITH_LIBRARY
    if (argc > 1) return CypInfo() != nullptr ? 0 : 1;
#else
    if (argc > 1) return OpenSSL_version_num() != 0 ? 0 : 1;
#endif
    return 0;
}
