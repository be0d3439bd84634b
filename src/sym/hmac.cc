/*
 * Computes HMACs and PBKDF2 keys by handing the caller's buffers straight to OpenSSL. An HMAC is
 * made either in one call or on a caller's HMAC_CTX, which goes through an init, then updates,
 * then a final. Init stores the digest and key in the context, so one update and one final serve
 * all algorithms. The integer results are OpenSSL's, where 0 is failure, unlike the digest
 * exports, where 0 is success.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "cxcrypt.h"
#include "sym/internal.h"

// Every result is OpenSSL's own; the exports only fix the digest and the
// argument order.

extern "C" unsigned char *CypHmac(const EVP_MD *md, const void *key, int32_t key_len,
                                  const unsigned char *data, size_t data_len, unsigned char *out,
                                  uint32_t *out_len) noexcept {
    // Returns null on failure and out otherwise. With a null out OpenSSL returns its own static
    // array, which the next such call overwrites.
    return HMAC(md, key, key_len, data, data_len, out, out_len);
}

extern "C" int CypHmacInitEx(HMAC_CTX *ctx, const void *key, int32_t key_len, const EVP_MD *md,
                             ENGINE *engine) noexcept {
    // A null key together with a null md restarts the context with the key and digest it already
    // holds.
    return HMAC_Init_ex(ctx, key, key_len, md, engine);
}

// OpenSSL reads the context before it looks at it: a null one is refused
// with OpenSSL's own failure value.
extern "C" int CypHmacUpdate(HMAC_CTX *ctx, const unsigned char *data, size_t data_len) noexcept {
    if (ctx == nullptr) return 0;
    return HMAC_Update(ctx, data, data_len);
}

extern "C" int CypHmacFinal(HMAC_CTX *ctx, unsigned char *out, uint32_t *out_len) noexcept {
    if (ctx == nullptr) return 0;
    return HMAC_Final(ctx, out, out_len);
}

// The fixed-digest one-shot takes the output first and the key last, the reverse of CypHmac, so
// arguments can't be carried over in the same order.
#define CX_DEFINE_HMAC(NAME, DESCRIPTOR)                                                       \
    extern "C" unsigned char *CypHmac##NAME(unsigned char *out, uint32_t *out_len,             \
                                            const unsigned char *data, size_t data_len,        \
                                            const void *key, int32_t key_len) noexcept {       \
        return HMAC(DESCRIPTOR(), key, key_len, data, data_len, out, out_len);                 \
    }                                                                                          \
    extern "C" int CypHmac##NAME##Init(HMAC_CTX *ctx, const void *key, int32_t key_len)        \
        noexcept {                                                                             \
        return HMAC_Init_ex(ctx, key, key_len, DESCRIPTOR(), nullptr);                         \
    }

CX_DEFINE_HMAC(Sha1, CypEvpMdSha1)
CX_DEFINE_HMAC(Sha256, CypEvpMdSha256)
CX_DEFINE_HMAC(Sha384, CypEvpMdSha384)
CX_DEFINE_HMAC(Sha512, CypEvpMdSha512)
CX_DEFINE_HMAC(Sha3_256, cx::sym::sha3_256_md)
CX_DEFINE_HMAC(Sha3_384, cx::sym::sha3_384_md)
CX_DEFINE_HMAC(Sha3_512, cx::sym::sha3_512_md)
#undef CX_DEFINE_HMAC

extern "C" int CypDeriveKey(const char *password, int32_t password_len, const unsigned char *salt,
                            int32_t salt_len, int32_t iterations, unsigned char *out,
                            int32_t out_len) noexcept {
    // OpenSSL takes the output length before the buffer, so the last two arguments swap places
    // here. A password_len of -1 makes it measure the password with strlen.
    return PKCS5_PBKDF2_HMAC_SHA1(password, password_len, salt, salt_len, iterations, out_len,
                                  out);
}
