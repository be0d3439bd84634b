#include <openssl/ssl.h>

#include "cxcrypt.h"
#include "frame/internal.h"
#include "pk/internal.h"

namespace {

// SSL 3.0, TLS 1.0 and TLS 1.1 are refused while the FIPS mode flag is on.
constexpr int32_t kFipsExclusions = 0x16000000;
static_assert(kFipsExclusions == (SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1));

// Options arrive as a signed 32-bit value and are widened with their sign, so
// bit 31 also sets OpenSSL's bits 32 to 63.
uint64_t widen(int32_t options) { return static_cast<uint64_t>(static_cast<int64_t>(options)); }

bool fips_mode() { return CypFipsIsFipsModeEnabled() != 0; }

}  // namespace

// Without libssl every TLS export fails as it would when OpenSSL is out of
// memory: no context, no options, no cipher list.
extern "C" SSL_CTX *CypTlsCtxNew(const SSL_METHOD *method) noexcept {
    if (method == nullptr) return nullptr;
    const cx::SslCalls *ssl = cx::ssl_calls();
    if (ssl == nullptr) return nullptr;
    SSL_CTX *ctx = ssl->ctx_new(method);
    if (ctx == nullptr) return nullptr;
    if (fips_mode()) {
        // The context is handed out even if either call fails.
        ssl->ctx_set_options(ctx, widen(kFipsExclusions));
        ssl->ctx_set_cipher_list(ctx, cx::kCipherList);
    }
    return ctx;
}

extern "C" void CypTlsCtxFree(SSL_CTX *ctx) noexcept {
    if (const cx::SslCalls *ssl = cx::ssl_calls()) ssl->ctx_free(ctx);
}

extern "C" uint64_t CypTlsCtxGetOptions(const SSL_CTX *ctx) noexcept {
    if (ctx == nullptr) return 0;
    const cx::SslCalls *ssl = cx::ssl_calls();
    return ssl != nullptr ? ssl->ctx_get_options(ctx) : 0;
}

extern "C" uint64_t CypTlsCtxSetOptions(SSL_CTX *ctx, int32_t options) noexcept {
    if (ctx == nullptr) return 0;
    const cx::SslCalls *ssl = cx::ssl_calls();
    if (ssl == nullptr) return 0;
    if (fips_mode()) options |= kFipsExclusions;
    return ssl->ctx_set_options(ctx, widen(options));
}

// The only way to take the FIPS exclusions off a context again.
extern "C" uint64_t CypTlsCtxClearOptions(SSL_CTX *ctx, int32_t options) noexcept {
    if (ctx == nullptr) return 0;
    const cx::SslCalls *ssl = cx::ssl_calls();
    return ssl != nullptr ? ssl->ctx_clear_options(ctx, widen(options)) : 0;
}

extern "C" int CypTlsSetCipherList(SSL_CTX *ctx, const char *ciphers) noexcept {
    if (ctx == nullptr) return 0;
    const cx::SslCalls *ssl = cx::ssl_calls();
    if (ssl == nullptr) return 0;
    // In FIPS mode the caller's text is not even looked at.
    return ssl->ctx_set_cipher_list(ctx, fips_mode() ? cx::kCipherList : ciphers);
}
