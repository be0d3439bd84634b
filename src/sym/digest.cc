#include <openssl/evp.h>
#include <openssl/sha.h>

#include "cxcrypt.h"
#include "sym/internal.h"
#include "sym/status.h"

namespace cx::sym {
namespace {

EVP_MD_CTX *md_ctx_new() noexcept { return EVP_MD_CTX_new(); }
void md_ctx_free(EVP_MD_CTX *ctx) noexcept { EVP_MD_CTX_free(ctx); }

// Once the context exists the one-shot returns md: failures of the steps
// inside are not reported, as the interface has no way to say so.
// On a context fresh from EVP_MD_CTX_new, EVP_DigestInit and EVP_DigestFinal
// are their _ex forms plus a reset before and after; the first finds nothing
// to reset and the free does the second, so the _ex forms give the same
// result without two resets that cost a tenth of a 64-byte digest.
// A negative length would reach OpenSSL as a huge size, and a null buffer
// is only sound when nothing is read from or written to it: both are refused
// before OpenSSL sees them.
// The descriptor is fetched once (see fetched.cc): the legacy one would be
// looked up in the provider store again by every initialisation.
unsigned char *digest_one_shot(const EVP_MD *legacy, Digest which, unsigned char *md, uint32_t *md_len,
                               const void *data, int32_t len) noexcept {
    if (md == nullptr || len < 0 || (data == nullptr && len > 0)) return nullptr;
    const EVP_MD *md_type = fetched_digest(which);
    if (md_type == nullptr) md_type = legacy;
    EVP_MD_CTX *ctx = md_ctx_new();
    if (ctx == nullptr) return nullptr;
    EVP_DigestInit_ex(ctx, md_type, nullptr);
    EVP_DigestUpdate(ctx, data, static_cast<size_t>(len));
    EVP_DigestFinal_ex(ctx, md, md_len);
    md_ctx_free(ctx);
    return md;
}

int32_t digest_init(EVP_MD_CTX *ctx, const EVP_MD *md_type) noexcept {
    if (ctx == nullptr) return kFail;
    return status_of(EVP_DigestInit(ctx, md_type));
}

// Update and Final are the same for every algorithm: Init bound it.
int32_t digest_update(EVP_MD_CTX *ctx, const void *data, int32_t len) noexcept {
    if (ctx == nullptr || len < 0 || (data == nullptr && len > 0)) return kFail;
    return status_of(EVP_DigestUpdate(ctx, data, static_cast<size_t>(len)));
}

int32_t digest_final(EVP_MD_CTX *ctx, unsigned char *md, uint32_t *md_len) noexcept {
    if (ctx == nullptr || md == nullptr) return kFail;
    return status_of(EVP_DigestFinal(ctx, md, md_len));
}

}  // namespace

unsigned char *sha256_without_provider(unsigned char md[32], const void *data, size_t len) noexcept {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data, len);
    SHA256_Final(md, &ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return md;
}

const EVP_MD *sha3_256_md() noexcept { return EVP_sha3_256(); }
const EVP_MD *sha3_384_md() noexcept { return EVP_sha3_384(); }
const EVP_MD *sha3_512_md() noexcept { return EVP_sha3_512(); }

}  // namespace cx::sym

#define CX_DEFINE_DIGEST(NAME, DESCRIPTOR)                                                               \
    extern "C" unsigned char *Cyp##NAME(unsigned char *md, uint32_t *md_len, const void *data,           \
                                        int32_t len) noexcept {                                          \
        return cx::sym::digest_one_shot(DESCRIPTOR(), cx::sym::Digest::k##NAME, md, md_len, data, len);  \
    }                                                                                                    \
    extern "C" int32_t Cyp##NAME##Init(EVP_MD_CTX *ctx) noexcept {                                       \
        return cx::sym::digest_init(ctx, DESCRIPTOR());                                                  \
    }                                                                                                    \
    extern "C" int32_t Cyp##NAME##Update(EVP_MD_CTX *ctx, const void *data, int32_t len) noexcept {      \
        return cx::sym::digest_update(ctx, data, len);                                                   \
    }                                                                                                    \
    extern "C" int32_t Cyp##NAME##Final(EVP_MD_CTX *ctx, unsigned char *md, uint32_t *md_len) noexcept { \
        return cx::sym::digest_final(ctx, md, md_len);                                                   \
    }

CX_DEFINE_DIGEST(Sha1, EVP_sha1)
CX_DEFINE_DIGEST(Sha256, EVP_sha256)
CX_DEFINE_DIGEST(Sha384, EVP_sha384)
CX_DEFINE_DIGEST(Sha512, EVP_sha512)
CX_DEFINE_DIGEST(Sha3_256, cx::sym::sha3_256_md)
CX_DEFINE_DIGEST(Sha3_384, cx::sym::sha3_384_md)
CX_DEFINE_DIGEST(Sha3_512, cx::sym::sha3_512_md)
#undef CX_DEFINE_DIGEST

extern "C" const EVP_MD *CypEvpMdSha1(void) noexcept { return EVP_sha1(); }
extern "C" const EVP_MD *CypEvpMdSha256(void) noexcept { return EVP_sha256(); }
extern "C" const EVP_MD *CypEvpMdSha384(void) noexcept { return EVP_sha384(); }
extern "C" const EVP_MD *CypEvpMdSha512(void) noexcept { return EVP_sha512(); }
