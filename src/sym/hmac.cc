#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "cxcrypt.h"
#include "sym/internal.h"

// Every result is OpenSSL's own; the exports only fix the digest and the
// argument order.

namespace cx::sym {
namespace {

// HMAC() looks the MAC up by name on every call and then has the provider
// fetch the digest by name again. The one-shot exports make the same calls
// on a copy of a context whose MAC and digest were fetched once (see
// fetched.cc), with HMAC()'s arguments as it passes them on: the same MAC,
// result and stored length, whatever the provider makes of the key.
unsigned char *hmac_one_shot(const EVP_MD *md, Digest which, const void *key, int32_t key_len,
                             const unsigned char *data, size_t data_len, unsigned char *out,
                             uint32_t *out_len) noexcept {
    // Without an output buffer HMAC() writes to one of its own: left to it.
    const EVP_MAC_CTX *tmpl = out != nullptr ? fetched_hmac_template(which) : nullptr;
    EVP_MAC_CTX *ctx = tmpl != nullptr ? EVP_MAC_CTX_dup(tmpl) : nullptr;
    if (ctx == nullptr) return HMAC(md, key, key_len, data, data_len, out, out_len);
    // HMAC() keys a null key of no length with the data's address.
    if (key == nullptr && key_len == 0) key = data;
    size_t len = 0;
    unsigned char *res = nullptr;
    if (EVP_MAC_init(ctx, static_cast<const unsigned char *>(key), static_cast<size_t>(key_len), nullptr) == 1 &&
        EVP_MAC_update(ctx, data, data_len) == 1 &&
        EVP_MAC_final(ctx, out, &len, static_cast<size_t>(EVP_MD_get_size(md))) == 1)
        res = out;
    EVP_MAC_CTX_free(ctx);
    if (out_len != nullptr) *out_len = res != nullptr ? static_cast<uint32_t>(len) : 0;
    return res;
}

// The digests of the fixed-digest exports, as CypHmac may be handed them.
bool known_digest(const EVP_MD *md, Digest *which) noexcept {
    const struct {
        const EVP_MD *(*descriptor)();
        Digest digest;
    } kKnown[] = {
        {EVP_sha1, Digest::kSha1},        {EVP_sha256, Digest::kSha256},    {EVP_sha384, Digest::kSha384},
        {EVP_sha512, Digest::kSha512},    {sha3_256_md, Digest::kSha3_256}, {sha3_384_md, Digest::kSha3_384},
        {sha3_512_md, Digest::kSha3_512},
    };
    for (const auto &k : kKnown) {
        if (md == k.descriptor()) {
            *which = k.digest;
            return true;
        }
    }
    return false;
}

}  // namespace
}  // namespace cx::sym

extern "C" unsigned char *CypHmac(const EVP_MD *md, const void *key, int32_t key_len, const unsigned char *data,
                                  size_t data_len, unsigned char *out, uint32_t *out_len) noexcept {
    cx::sym::Digest which;
    if (md != nullptr && cx::sym::known_digest(md, &which))
        return cx::sym::hmac_one_shot(md, which, key, key_len, data, data_len, out, out_len);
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

#define CX_DEFINE_HMAC(NAME, DESCRIPTOR)                                                                         \
    extern "C" unsigned char *CypHmac##NAME(unsigned char *out, uint32_t *out_len, const unsigned char *data,    \
                                            size_t data_len, const void *key, int32_t key_len) noexcept {        \
        return cx::sym::hmac_one_shot(DESCRIPTOR(), cx::sym::Digest::k##NAME, key, key_len, data, data_len, out, \
                                      out_len);                                                                  \
    }                                                                                                            \
    extern "C" int CypHmac##NAME##Init(HMAC_CTX *ctx, const void *key, int32_t key_len) noexcept {               \
        return HMAC_Init_ex(ctx, key, key_len, DESCRIPTOR(), nullptr);                                           \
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
                            int32_t salt_len, int32_t iterations, unsigned char *out, int32_t out_len) noexcept {
    return PKCS5_PBKDF2_HMAC_SHA1(password, password_len, salt, salt_len, iterations, out_len, out);
}
