/*
 * cxcrypt.h - public interface of the CXCrypt FIPS-mode cryptographic library.
 *
 * Every function here is exported with C linkage. Objects of OpenSSL handed in
 * or out stay opaque; the caller owns whatever it receives and releases it with
 * the matching function of this library or of OpenSSL.
 */
#ifndef CXCRYPT_H
#define CXCRYPT_H

#include <openssl/types.h>
#include <stdint.h>
#include <uchar.h>

#ifdef __cplusplus
extern "C" {
#define CYP_NOEXCEPT noexcept
#else
#define CYP_NOEXCEPT
#endif

#define CYP_EXPORT __attribute__((visibility("default")))

/* OpenSSL's low-level AES key schedule (<openssl/aes.h>) and TLS method
 * (<openssl/ssl.h>), which <openssl/types.h> does not declare. */
struct aes_key_st;
struct ssl_method_st;

/* ---------------------------------------------------------------------------
 * Library information
 */

/* Time of day as filled by CypGetTimeOfDay: seconds since 1970 (low 32 bits)
 * and microseconds within that second, a multiple of 1000. */
typedef struct CypTimeOfDay {
    uint32_t tv_sec;
    uint32_t tv_usec;
} CypTimeOfDay;

CYP_EXPORT const char *CypInfo(void) CYP_NOEXCEPT;
CYP_EXPORT const char *CypGetCipherList(void) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypGetTimeOfDay(CypTimeOfDay *tv) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * FIPS mode flag and host callbacks
 */

typedef int32_t (*CypFipsEnterErrorModeFn)(const char16_t *message);
typedef int32_t (*CypFipsLogAFn)(const char *format, ...);
typedef int32_t (*CypFipsLogWFn)(const char16_t *format, ...);
typedef int32_t (*CypFipsMsgAFn)(const char *format, ...);
typedef int32_t (*CypFipsMsgWFn)(const char16_t *format, ...);

/* The host's five callbacks, in this order; each may be null. */
typedef struct CypFipsModeHandler {
    CypFipsEnterErrorModeFn EnterErrorMode;
    CypFipsLogAFn LogA;
    CypFipsLogWFn LogW;
    CypFipsMsgAFn MsgA;
    CypFipsMsgWFn MsgW;
} CypFipsModeHandler;

CYP_EXPORT int32_t CypFipsIsFipsModeEnabled(void) CYP_NOEXCEPT;
CYP_EXPORT void CypFipsSetFipsModeEnabled(int32_t enabled) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypFipsSetFipsModeHandler(const CypFipsModeHandler *handler) CYP_NOEXCEPT;

/* Forwarders: each passes its caller's arguments unchanged to the host's
 * callback and returns the callback's result, or returns 0 when the slot is
 * empty. The parameter lists below are the ones the library itself uses;
 * any other list the host's callback takes passes through as well. */
CYP_EXPORT int32_t CypFipsEnterErrorMode(const char16_t *message) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypFipsLogA(const char *format, ...) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypFipsLogW(const char16_t *format, ...) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypFipsMsgA(const char *format, ...) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypFipsMsgW(const char16_t *format, ...) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * Digests. One-shot: output first, returns md or null. In steps: 0 or -1.
 * Any Update and Final serves any algorithm; Init binds the algorithm.
 */

#define CYP_DIGEST_DECLARE(NAME)                                                              \
    CYP_EXPORT unsigned char *Cyp##NAME(unsigned char *md, uint32_t *md_len, const void *data, \
                                        int32_t len) CYP_NOEXCEPT;                            \
    CYP_EXPORT int32_t Cyp##NAME##Init(EVP_MD_CTX *ctx) CYP_NOEXCEPT;                          \
    CYP_EXPORT int32_t Cyp##NAME##Update(EVP_MD_CTX *ctx, const void *data, int32_t len)       \
        CYP_NOEXCEPT;                                                                         \
    CYP_EXPORT int32_t Cyp##NAME##Final(EVP_MD_CTX *ctx, unsigned char *md, uint32_t *md_len)  \
        CYP_NOEXCEPT;

CYP_DIGEST_DECLARE(Sha1)
CYP_DIGEST_DECLARE(Sha256)
CYP_DIGEST_DECLARE(Sha384)
CYP_DIGEST_DECLARE(Sha512)
CYP_DIGEST_DECLARE(Sha3_256)
CYP_DIGEST_DECLARE(Sha3_384)
CYP_DIGEST_DECLARE(Sha3_512)
#undef CYP_DIGEST_DECLARE

CYP_EXPORT const EVP_MD *CypEvpMdSha1(void) CYP_NOEXCEPT;
CYP_EXPORT const EVP_MD *CypEvpMdSha256(void) CYP_NOEXCEPT;
CYP_EXPORT const EVP_MD *CypEvpMdSha384(void) CYP_NOEXCEPT;
CYP_EXPORT const EVP_MD *CypEvpMdSha512(void) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * AES in ECB and CBC. Key length in bits: 128, 192 or 256. No padding: only
 * whole 16-byte blocks are ever output. Results: 0 or -1.
 */

CYP_EXPORT int32_t CypAesCbcEncrypt(unsigned char *out, int32_t *out_len, const unsigned char *in,
                                    int32_t in_len, const unsigned char *key, int32_t key_bits,
                                    const unsigned char *iv) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypAesCbcDecrypt(unsigned char *out, int32_t *out_len, const unsigned char *in,
                                    int32_t in_len, const unsigned char *key, int32_t key_bits,
                                    const unsigned char *iv) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypAesEcbEncrypt(unsigned char *out, int32_t *out_len, const unsigned char *in,
                                    int32_t in_len, const unsigned char *key,
                                    int32_t key_bits) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypAesEcbDecrypt(unsigned char *out, int32_t *out_len, const unsigned char *in,
                                    int32_t in_len, const unsigned char *key,
                                    int32_t key_bits) CYP_NOEXCEPT;

CYP_EXPORT int32_t CypAesCbcEncryptInit(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                        int32_t key_bits, const unsigned char *iv) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypAesCbcDecryptInit(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                        int32_t key_bits, const unsigned char *iv) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypAesEcbEncryptInit(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                        int32_t key_bits) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypAesEcbDecryptInit(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                        int32_t key_bits) CYP_NOEXCEPT;

#define CYP_AES_STEPS_DECLARE(NAME)                                                      \
    CYP_EXPORT int32_t CypAes##NAME##Update(EVP_CIPHER_CTX *ctx, unsigned char *out,      \
                                            int32_t *out_len, const unsigned char *in,    \
                                            int32_t in_len) CYP_NOEXCEPT;                 \
    CYP_EXPORT int32_t CypAes##NAME##Final(EVP_CIPHER_CTX *ctx) CYP_NOEXCEPT;

CYP_AES_STEPS_DECLARE(CbcEncrypt)
CYP_AES_STEPS_DECLARE(CbcDecrypt)
CYP_AES_STEPS_DECLARE(EcbEncrypt)
CYP_AES_STEPS_DECLARE(EcbDecrypt)
#undef CYP_AES_STEPS_DECLARE

CYP_EXPORT EVP_CIPHER_CTX *CYP_EVP_CIPHER_CTX_new(void) CYP_NOEXCEPT;
CYP_EXPORT void CYP_EVP_CIPHER_CTX_free(EVP_CIPHER_CTX *ctx) CYP_NOEXCEPT;
CYP_EXPORT int CYP_EVP_CIPHER_CTX_reset(EVP_CIPHER_CTX *ctx) CYP_NOEXCEPT;

/* Key schedule: 0, -1 null argument, -2 key length, -3 refused by OpenSSL. */
CYP_EXPORT int32_t CypAesEncryptSetKey(struct aes_key_st *key_schedule, const unsigned char *key,
                                       int32_t key_bits) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypAesDecryptSetKey(struct aes_key_st *key_schedule, const unsigned char *key,
                                       int32_t key_bits) CYP_NOEXCEPT;
/* One 16-byte block; out and in may be the same. Always 0. */
CYP_EXPORT int32_t CypAesEncryptBlock(const struct aes_key_st *key_schedule, unsigned char *out,
                                      const unsigned char *in) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypAesDecryptBlock(const struct aes_key_st *key_schedule, unsigned char *out,
                                      const unsigned char *in) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * HMAC and PBKDF2-HMAC-SHA1. Results are OpenSSL's own.
 */

CYP_EXPORT unsigned char *CypHmac(const EVP_MD *md, const void *key, int32_t key_len,
                                  const unsigned char *data, size_t data_len, unsigned char *out,
                                  uint32_t *out_len) CYP_NOEXCEPT;
CYP_EXPORT int CypHmacInitEx(HMAC_CTX *ctx, const void *key, int32_t key_len, const EVP_MD *md,
                             ENGINE *engine) CYP_NOEXCEPT;
CYP_EXPORT int CypHmacUpdate(HMAC_CTX *ctx, const unsigned char *data, size_t data_len) CYP_NOEXCEPT;
CYP_EXPORT int CypHmacFinal(HMAC_CTX *ctx, unsigned char *out, uint32_t *out_len) CYP_NOEXCEPT;

#define CYP_HMAC_DECLARE(NAME)                                                               \
    CYP_EXPORT unsigned char *CypHmac##NAME(unsigned char *out, uint32_t *out_len,           \
                                            const unsigned char *data, size_t data_len,      \
                                            const void *key, int32_t key_len) CYP_NOEXCEPT;  \
    CYP_EXPORT int CypHmac##NAME##Init(HMAC_CTX *ctx, const void *key, int32_t key_len)      \
        CYP_NOEXCEPT;

CYP_HMAC_DECLARE(Sha1)
CYP_HMAC_DECLARE(Sha256)
CYP_HMAC_DECLARE(Sha384)
CYP_HMAC_DECLARE(Sha512)
CYP_HMAC_DECLARE(Sha3_256)
CYP_HMAC_DECLARE(Sha3_384)
CYP_HMAC_DECLARE(Sha3_512)
#undef CYP_HMAC_DECLARE

CYP_EXPORT int CypDeriveKey(const char *password, int32_t password_len, const unsigned char *salt,
                            int32_t salt_len, int32_t iterations, unsigned char *out,
                            int32_t out_len) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * RSA objects, signatures over precomputed digests, big numbers, key
 * generation. Results are OpenSSL's own.
 */

CYP_EXPORT RSA *CypRsaNew(void) CYP_NOEXCEPT;
CYP_EXPORT void CypRsaFree(RSA *key) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypRsaSize(const RSA *key) CYP_NOEXCEPT;
CYP_EXPORT int CypRsaSign(RSA *key, int32_t type, unsigned char *sig, uint32_t *sig_len,
                          const unsigned char *digest, uint32_t digest_len) CYP_NOEXCEPT;
CYP_EXPORT int CypRsaVerify(RSA *key, int32_t type, const unsigned char *digest,
                            uint32_t digest_len, const unsigned char *sig,
                            uint32_t sig_len) CYP_NOEXCEPT;
CYP_EXPORT RSA *CypRsaGenerateKey(int32_t bits, uint32_t e,
                                  int (*callback)(int, int, BN_GENCB *)) CYP_NOEXCEPT;

CYP_EXPORT BIGNUM *CypBnBinToBn(BIGNUM *target, const unsigned char *bytes,
                                int32_t len) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypBnBnToBin(const BIGNUM *bn, unsigned char *out) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypBnNumBits(const BIGNUM *bn) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypBnNumBytes(const BIGNUM *bn) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * X.509 and TLS contexts. While the FIPS mode flag is on, contexts exclude
 * SSL 3.0, TLS 1.0 and TLS 1.1 and use the library's cipher list.
 */

CYP_EXPORT X509 *CypX509New(void) CYP_NOEXCEPT;
CYP_EXPORT void CypX509Free(X509 *cert) CYP_NOEXCEPT;
CYP_EXPORT X509 *CypX509Decode(const unsigned char *der, int32_t len) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypX509IsFipsCompliant(X509 *cert) CYP_NOEXCEPT;

CYP_EXPORT SSL_CTX *CypTlsCtxNew(const struct ssl_method_st *method) CYP_NOEXCEPT;
CYP_EXPORT void CypTlsCtxFree(SSL_CTX *ctx) CYP_NOEXCEPT;
CYP_EXPORT uint64_t CypTlsCtxGetOptions(const SSL_CTX *ctx) CYP_NOEXCEPT;
CYP_EXPORT uint64_t CypTlsCtxSetOptions(SSL_CTX *ctx, int32_t options) CYP_NOEXCEPT;
CYP_EXPORT uint64_t CypTlsCtxClearOptions(SSL_CTX *ctx, int32_t options) CYP_NOEXCEPT;
CYP_EXPORT int CypTlsSetCipherList(SSL_CTX *ctx, const char *ciphers) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * Random numbers: the process random source, entropy, DRBG self-tests.
 */

CYP_EXPORT int32_t CypGetRandomBytes(unsigned char *out, int32_t len) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypAddRandSeedEntropy(const void *data, int32_t len) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypGenerateEntropy(unsigned char *out, int32_t len) CYP_NOEXCEPT;

/* A CTR_DRBG AES-256 test vector (derivation function, no prediction
 * resistance, 256-bit outputs), 240 bytes, read and written in place.
 * An optional field of 32 zero bytes counts as absent. */
typedef struct ctr_drbg_test_vector {
    unsigned char entropy_input[32];
    unsigned char nonce[16];
    unsigned char personalization_string[32];
    unsigned char entropy_input_reseed[32];
    unsigned char additional_input_reseed[32];
    unsigned char additional_input_1[32];
    unsigned char additional_input_2[32];
    unsigned char returned_bits[32];
} ctr_drbg_test_vector;

CYP_EXPORT int32_t CypFipsKatCtrDrbgAes256(int32_t force_failure) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypFipsTvCtrDrbgAes256(ctr_drbg_test_vector *record, int32_t len) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * DRBG handles. A null handle stands for the library's default generator.
 */

typedef int32_t drbg_init_fn(void **state, const unsigned char *key, int32_t key_len,
                             const unsigned char *seed, int32_t seed_len);
typedef int32_t drbg_set_rand_key_fn(void *state, const unsigned char *key, int32_t key_len);
typedef int32_t drbg_set_rand_seed_fn(void *state, const unsigned char *seed, int32_t seed_len);
typedef int32_t drbg_add_rand_seed_entropy_fn(void *state, const void *data, int32_t len);
typedef int32_t drbg_get_rand_bytes_fn(void *state, unsigned char *out, int32_t len);
typedef int32_t drbg_cleanup_fn(void *state);
typedef int32_t drbg_do_kat_tests_fn(void *state, int32_t force_failure);

typedef struct drbg_ops {
    drbg_init_fn *init;
    drbg_set_rand_key_fn *setRandKey;
    drbg_set_rand_seed_fn *setRandSeed;
    drbg_add_rand_seed_entropy_fn *addRandSeedEntropy;
    drbg_get_rand_bytes_fn *getRandBytes;
    drbg_cleanup_fn *cleanup;
    drbg_do_kat_tests_fn *doKatTests;
} drbg_ops;

typedef struct drbg_handle {
    void *state;
    const drbg_ops *ops;
} drbg_handle;

CYP_EXPORT int32_t CypDrbgInit(drbg_handle *handle, const drbg_ops *ops, const unsigned char *key,
                               int32_t key_len, const unsigned char *seed,
                               int32_t seed_len) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypDrbgSetRandKey(drbg_handle *handle, const unsigned char *key,
                                     int32_t key_len) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypDrbgSetRandSeed(drbg_handle *handle, const unsigned char *seed,
                                      int32_t seed_len) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypDrbgAddRandSeedEntropy(drbg_handle *handle, const void *data,
                                             int32_t len) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypDrbgGetRandBytes(drbg_handle *handle, unsigned char *out,
                                       int32_t len) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypDrbgCleanup(drbg_handle *handle) CYP_NOEXCEPT;
CYP_EXPORT int32_t CypDrbgDoKatTests(drbg_handle *handle, int32_t force_failure) CYP_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#undef CYP_NOEXCEPT

#endif /* CXCRYPT_H */
