// A host of CXCryptDLL.dll that does not import libssl itself: what maps
// libssl here is the library. "without": no libssl in the folder; "with":
// libssl beside the library.
#include <windows.h>

#include <openssl/ssl.h>

#include <cstring>

#include "cxcrypt.h"

namespace {

constexpr char kLibssl[] = "libssl-3-x64.dll";

bool libssl_mapped() { return GetModuleHandleA(kLibssl) != nullptr; }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const bool with = std::strcmp(argv[1], "with") == 0;
    if (libssl_mapped()) return 10;
    unsigned char md[32];
    uint32_t md_len = 0;
    if (CypSha256(md, &md_len, "abc", 3) != md || md_len != 32) return 11;
    if (libssl_mapped()) return 12;
    // Releasing nothing is a TLS call too, and needs no method.
    CypTlsCtxFree(nullptr);
    if (libssl_mapped() != with) return 13;
    if (!with) return 0;

    using Method = const SSL_METHOD *(*)();
    auto tls_method = reinterpret_cast<Method>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(kLibssl), "TLS_method")));
    if (tls_method == nullptr) return 14;
    SSL_CTX *ctx = CypTlsCtxNew(tls_method());
    if (ctx == nullptr) return 15;
    CypTlsCtxFree(ctx);
    return 0;
}
