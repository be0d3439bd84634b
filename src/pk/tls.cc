#include <openssl/ssl.h>

#include "cxcrypt.h"
#include "frame/internal.h"

namespace {

// SSL 3.0, TLS 1.0 and TLS 1.1 are refused while the FIPS mode flag is on.
constexpr int32_t kFipsExclusions = 0x16000000;
static_assert(kFipsExclusions == (SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1));

// Options arrive as a signed 32-bit value and are widened with their sign, so
// bit 31 also sets OpenSSL's bits 32 to 63.
uint64_t widen(int32_t options) { return static_cast<uint64_t>(static_cast<int64_t>(options)); }

bool fips_mode() { return CypFipsIsFipsModeEnabled() != 0; }

}  // namespace

extern "C" SSL_CTX *CypTlsCtxNew(const SSL_METHOD *method) noexcept {
    if (method == nullptr) return nullptr;
    SSL_CTX *ctx = SSL_CTX_new(method);
    if (ctx == nullptr) return nullptr;
    if (fips_mode()) {
        // The context is handed out even if either call fails.
        SSL_CTX_set_options(ctx, widen(kFipsExclusions));
        SSL_CTX_set_cipher_list(ctx, cx::kCipherList);
    }
    return ctx;
}

extern "C" void CypTlsCtxFree(SSL_CTX *ctx) noexcept { SSL_CTX_free(ctx); }

extern "C" uint64_t CypTlsCtxGetOptions(const SSL_CTX *ctx) noexcept {
    if (ctx == nullptr) return 0;
    return SSL_CTX_get_options(ctx);
}

extern "C" uint64_t CypTlsCtxSetOptions(SSL_CTX *ctx, int32_t options) noexcept {
    if (ctx == nullptr) return 0;
    if (fips_mode()) options |= kFipsExclusions;
    return SSL_CTX_set_options(ctx, widen(options));
}

// The only way to take the FIPS exclusions off a context again.
extern "C" uint64_t CypTlsCtxClearOptions(SSL_CTX *ctx, int32_t options) noexcept {
    if (ctx == nullptr) return 0;
    return SSL_CTX_clear_options(ctx, widen(options));
}

extern "C" int CypTlsSetCipherList(SSL_CTX *ctx, const char *ciphers) noexcept {
    if (ctx == nullptr) return 0;
    // In FIPS mode the caller's text is not even looked at.
    return SSL_CTX_set_cipher_list(ctx, fips_mode() ? cx::kCipherList : ciphers);
}
