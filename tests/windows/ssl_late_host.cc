// A host of CXCryptDLL.dll that does not import libssl itself: what maps
// libssl here is the library. "without": no libssl in the folder; "with":
// libssl beside the library.
#include <windows.h>

#include <openssl/ssl.h>

#include <cstring>

#include "cxcrypt.h"
#include "support/late_ssl_steps.h"

namespace {

constexpr char kLibssl[] = "libssl-3-x64.dll";

bool libssl_mapped() { return GetModuleHandleA(kLibssl) != nullptr; }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const bool with = std::strcmp(argv[1], "with") == 0;
    if (int step = cx::test::digest_then_first_tls_call(libssl_mapped, with); step != 0) return step;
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
