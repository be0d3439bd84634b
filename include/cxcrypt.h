/**
 * \file cxcrypt.h
 * \brief Public interface of the CXCrypt FIPS-mode cryptographic library.
 *
 * CXCrypt gives a host SHA-1, SHA-2 and SHA-3 digests, HMAC, PBKDF2, AES in
 * ECB and CBC modes, RSA keys and signatures, big-number conversion, X.509
 * and TLS context helpers and random numbers, through 117 functions with C
 * linkage. OpenSSL 3 does the cryptography, except for the library's own
 * random generators. Objects of OpenSSL handed in or out stay opaque; the
 * caller owns whatever it receives and releases it with the matching
 * function of this library or of OpenSSL. No function keeps a caller's
 * object beyond the call, and no C++ exception leaves one: failures are the
 * result values each function's comment gives.
 *
 * Linking. On Linux the library is `libcxcrypt.so` (pkg-config module
 * "cxcrypt", CMake package "CXCrypt" with the target `CXCrypt::cxcrypt`);
 * on Windows it is "CXCryptDLL.dll" with its import library.
 *
 * Threads. The library starts no thread; every function runs on its
 * caller's thread. Functions that take an object (a digest, cipher or HMAC
 * context, a key schedule, a key, a generator handle) may run on several
 * threads at once for distinct objects; one object must not be used by two
 * threads at once. The FIPS mode flag and the host's callback record are
 * plain process-wide variables: set both before the library is used from
 * several threads. The process random source (`CypGetRandomBytes`,
 * `CypAddRandSeedEntropy`, the two DRBG self-test functions) serialises its
 * callers on one lock of its own and may be called from any thread. The
 * host's `EnterErrorMode` callback may run while that lock is held, and the
 * lock is not recursive: the callback must not call those functions, nor
 * `CypGenerateEntropy` for more than 32 bytes, on pain of a deadlock.
 *
 * Two FIPS switches.
 * - The FIPS mode flag, per process, set by the host with
 *   `CypFipsSetFipsModeEnabled`. It governs the TLS functions (old
 *   protocols off, a fixed cipher list) and the OpenSSL bring-up below.
 * - The FIPS setting, machine-wide: the value "enabled" (REG_DWORD) of the
 *   key "KA_FIPS" below HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo. On
 *   Linux the store is a text file, `CXCRYPT_REGISTRY`, default
 *   "/etc/calyxo/hklm.reg". It is read once per process, at its first use.
 *   When it is non-zero, every RSA key generated is tested, FIPS failures
 *   are reported to the crypto daemon and the diagnostic files are written.
 *
 * FIPS error mode. With the FIPS setting on, `CypRsaGenerateKey` asked for a
 * key under 1024 bits, a generated key that fails its pairwise test, a failed
 * OpenSSL bring-up and a block repeated by the X9.31 generator of the
 * `CypDrbg` family are reported to the crypto daemon, which then puts the
 * whole machine into FIPS error mode: it records "ErrorMode" and
 * "ErrorModeMsg" below "KA_FIPS" and refuses random bytes to every client
 * until "ErrorMode" is cleared in the store. The function that reported
 * still succeeds: a 512-bit key is returned all the same. A failed
 * continuous test of the process random source is not sent to the daemon:
 * it goes to the host's `EnterErrorMode` callback and to standard output.
 *
 * Files beside the executable. The first `CypRsaGenerateKey` of 1024 bits or
 * more in a process brings OpenSSL up from the folder of the host's
 * executable (the folder of the program file the process runs, not the
 * working directory): it sets "OPENSSL_MODULES" to that folder for the rest of the
 * process and, when the FIPS mode flag is on, "OPENSSL_CONF" to its
 * "fipsmodule.cnf", then loads OpenSSL's FIPS provider from it. So a host
 * that wants OpenSSL in FIPS configuration sets the flag before its first
 * large key, with "fips.so" and "fipsmodule.cnf" (on Windows "fips.dll",
 * "fipsmodule.cnf" and "libcrypto-3-x64.dll") in its executable's folder;
 * outside FIPS mode the legacy provider "legacy.so" ("legacy.dll") is loaded
 * from there when present. Without the FIPS provider the key is generated
 * by OpenSSL's own generator and the failure is printed (see below). The
 * diagnostic files go to "logs/fips" below the same folder, as
 * "CryptdLog.txt" and "CryptdMsg.txt", and only while the FIPS setting is on.
 *
 * The crypto daemon. `cxcryptd` is a separate service reached over a local
 * socket below `CXCRYPT_RUNTIME_DIR`, default "/run/calyxo" (on Windows a
 * named pipe). Once the bring-up has made the library's generator OpenSSL's
 * random method, which it does in FIPS mode, OpenSSL's random numbers, for key generation, RSA blinding and the
 * like, are asked of the daemon, with a time-out of 5 seconds; when it is absent, slow or refuses, the library's
 * own generator (`CypGetRandomBytes`) serves the request silently. The daemon also receives and records the FIPS
 * error reports above. No other function contacts it.
 *
 * Standard output. The library prints nothing in normal operation; it
 * writes these diagnostics to the process's standard output:
 * - "DRBG continuous test failed (-1)\n" from `CypGetRandomBytes`,
 *   `CypGenerateEntropy` (more than 32 bytes) and `CypFipsKatCtrDrbgAes256`
 *   when the continuous test fails;
 * - from `CypRsaGenerateKey`: the pairwise test's lines, such as
 *   "RSA sign-verify failed\n", when a key fails it (FIPS setting on), and at
 *   the bring-up OpenSSL's error text followed by
 *   "Failed to load FIPS provider\n", or "Failed to load base provider\n";
 * - at load, or from any function that writes the diagnostic files, lines
 *   such as "CryptdMutexLock(): Can't lock.\n" when the machine-wide lock of
 *   those files cannot be created or taken.
 */
#ifndef CXCRYPT_H
#define CXCRYPT_H

#include <openssl/types.h>
#include <stdint.h>
#include <uchar.h>

#ifdef __cplusplus
extern "C" {
/// CYP_NOEXCEPT marks every function noexcept for C++ hosts; it is undefined
/// again at the end of this header.
#define CYP_NOEXCEPT noexcept
#else
#define CYP_NOEXCEPT
#endif

#ifndef CYP_EXPORT
#if defined(_MSC_VER)
/// CYP_EXPORT marks the library's functions for the host's linker: an import
/// from the DLL for MSVC, nothing for MinGW (its import library resolves
/// them), default visibility on ELF. Define it before including this header
/// to override it.
#define CYP_EXPORT __declspec(dllimport)
#elif defined(_WIN32)
#define CYP_EXPORT
#elif defined(__GNUC__)
#define CYP_EXPORT __attribute__((visibility("default")))
#else
#define CYP_EXPORT
#endif
#endif

/* OpenSSL's low-level AES key schedule (<openssl/aes.h>) and TLS method
 * (<openssl/ssl.h>), which <openssl/types.h> does not declare. */
struct aes_key_st;
struct ssl_method_st;

/* ---------------------------------------------------------------------------
 * Library information
 */

/// CypTimeOfDay is the time of day as `CypGetTimeOfDay` fills it.
typedef struct CypTimeOfDay {
    uint32_t tv_sec;   ///< Seconds since 1970-01-01 00:00:00 UTC, low 32 bits.
    uint32_t tv_usec;  ///< Microseconds within that second: a multiple of 1000, below 1000000.
} CypTimeOfDay;

/// CypInfo returns the library's name, "Calyxo Cryptographic Library". The
/// text is static: the same pointer on every call, never freed.
CYP_EXPORT const char *CypInfo(void) CYP_NOEXCEPT;

/// CypGetCipherList returns the TLS cipher list that the TLS functions impose
/// while the FIPS mode flag is on (a static text of 140 characters, the same
/// pointer on every call, never freed).
CYP_EXPORT const char *CypGetCipherList(void) CYP_NOEXCEPT;

/// CypGetTimeOfDay writes the current UTC time, at millisecond resolution, to
/// `*tv` and returns 0. It returns -1 and writes nothing when `tv` is null.
CYP_EXPORT int32_t CypGetTimeOfDay(CypTimeOfDay *tv) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * FIPS mode flag and host callbacks
 */

/// CypFipsEnterErrorModeFn is the host's error-mode callback: it receives a
/// NUL-terminated UTF-16 message; the library ignores its result.
typedef int32_t (*CypFipsEnterErrorModeFn)(const char16_t *message);
/// CypFipsLogAFn is the host's 8-bit log callback, reached only through
/// `CypFipsLogA`; its parameters are the host's affair.
typedef int32_t (*CypFipsLogAFn)(const char *format, ...);
/// CypFipsLogWFn is the host's UTF-16 log callback, reached only through
/// `CypFipsLogW`.
typedef int32_t (*CypFipsLogWFn)(const char16_t *format, ...);
/// CypFipsMsgAFn is the host's 8-bit message callback, reached only through
/// `CypFipsMsgA`.
typedef int32_t (*CypFipsMsgAFn)(const char *format, ...);
/// CypFipsMsgWFn is the host's UTF-16 message callback, reached only through
/// `CypFipsMsgW`.
typedef int32_t (*CypFipsMsgWFn)(const char16_t *format, ...);

/// CypFipsModeHandler is the host's record of five callbacks, in this order;
/// each may be null. The library calls only `EnterErrorMode` itself, from
/// the process random source's continuous test, possibly while its lock is
/// held (see the threading rules above).
typedef struct CypFipsModeHandler {
    CypFipsEnterErrorModeFn EnterErrorMode;  ///< Reached by `CypFipsEnterErrorMode`.
    CypFipsLogAFn LogA;                      ///< Reached by `CypFipsLogA`.
    CypFipsLogWFn LogW;                      ///< Reached by `CypFipsLogW`.
    CypFipsMsgAFn MsgA;                      ///< Reached by `CypFipsMsgA`.
    CypFipsMsgWFn MsgW;                      ///< Reached by `CypFipsMsgW`.
} CypFipsModeHandler;

/// CypFipsIsFipsModeEnabled returns the process's FIPS mode flag, 0 or 1
/// (0 at load).
CYP_EXPORT int32_t CypFipsIsFipsModeEnabled(void) CYP_NOEXCEPT;

/// CypFipsSetFipsModeEnabled sets the FIPS mode flag to 1 when `enabled` is
/// non-zero and to 0 otherwise. The TLS functions read the flag at each call;
/// the OpenSSL bring-up reads it once, at the first `CypRsaGenerateKey` of
/// 1024 bits or more. Set it before the library is used from several threads.
CYP_EXPORT void CypFipsSetFipsModeEnabled(int32_t enabled) CYP_NOEXCEPT;

/// CypFipsSetFipsModeHandler copies the five pointers of `*handler` into the
/// library's own table, replacing every previous entry, null ones included;
/// the record need not outlive the call. A null `handler` empties all five
/// slots. It always returns 0. A table replaced while another thread runs a
/// forwarder may be seen half old and half new: register before the library
/// is used from several threads.
CYP_EXPORT int32_t CypFipsSetFipsModeHandler(const CypFipsModeHandler *handler) CYP_NOEXCEPT;

/* The forwarders pass their caller's arguments unchanged to the host's
 * callback (registers and stack as the caller left them, so any parameter
 * list passes through, variadic ones included) and return the callback's
 * result. The parameter lists below are the ones the library itself uses. */

/// CypFipsEnterErrorMode calls the host's `EnterErrorMode` callback with
/// `message` and returns its result, or returns 0 and does nothing when no
/// callback is registered. It never contacts the crypto daemon.
CYP_EXPORT int32_t CypFipsEnterErrorMode(const char16_t *message) CYP_NOEXCEPT;
/// CypFipsLogA calls the host's `LogA` callback with the caller's arguments
/// and returns its result, or 0 when none is registered.
CYP_EXPORT int32_t CypFipsLogA(const char *format, ...) CYP_NOEXCEPT;
/// CypFipsLogW calls the host's `LogW` callback with the caller's arguments
/// and returns its result, or 0 when none is registered.
CYP_EXPORT int32_t CypFipsLogW(const char16_t *format, ...) CYP_NOEXCEPT;
/// CypFipsMsgA calls the host's `MsgA` callback with the caller's arguments
/// and returns its result, or 0 when none is registered.
CYP_EXPORT int32_t CypFipsMsgA(const char *format, ...) CYP_NOEXCEPT;
/// CypFipsMsgW calls the host's `MsgW` callback with the caller's arguments
/// and returns its result, or 0 when none is registered.
CYP_EXPORT int32_t CypFipsMsgW(const char16_t *format, ...) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * Digests: SHA-1, SHA-256, SHA-384, SHA-512, SHA3-256, SHA3-384, SHA3-512
 * (20, 32, 48, 64, 32, 48 and 64 bytes), the same in every mode.
 *
 * The one-shot functions take the output first. In steps, the caller creates
 * the context with OpenSSL's EVP_MD_CTX_new and frees it with
 * EVP_MD_CTX_free; Init binds the algorithm, and every Update and every
 * Final serve any algorithm (the seven of each are one operation). Final
 * leaves the context reset: Init it again before reuse.
 */

/// CypSha1 writes the SHA-1 digest of the `len` bytes at `data` to `md` (20
/// bytes) and, when `md_len` is not null, 20 to `*md_len`. It returns `md`,
/// or null when `md` is null, `len` is negative, `data` is null with a
/// positive `len`, or no digest context can be allocated.
CYP_EXPORT unsigned char *CypSha1(unsigned char *md, uint32_t *md_len, const void *data, int32_t len) CYP_NOEXCEPT;
/// CypSha1Init starts a SHA-1 digest in `ctx`. It returns 0, or -1 when `ctx`
/// is null or OpenSSL fails.
CYP_EXPORT int32_t CypSha1Init(EVP_MD_CTX *ctx) CYP_NOEXCEPT;
/// CypSha1Update feeds the `len` bytes at `data` into `ctx`, whatever
/// algorithm its Init chose. It returns 0, or -1 when `ctx` is null, `len` is
/// negative, `data` is null with a positive `len`, or OpenSSL fails.
CYP_EXPORT int32_t CypSha1Update(EVP_MD_CTX *ctx, const void *data, int32_t len) CYP_NOEXCEPT;
/// CypSha1Final writes the digest of `ctx`, whatever algorithm its Init
/// chose, to `md` and its size to `*md_len` when `md_len` is not null, and
/// resets `ctx`. It returns 0, or -1 when `ctx` or `md` is null or OpenSSL
/// fails.
CYP_EXPORT int32_t CypSha1Final(EVP_MD_CTX *ctx, unsigned char *md, uint32_t *md_len) CYP_NOEXCEPT;

/// CypSha256 is `CypSha1` for SHA-256 (32 bytes to `md`).
CYP_EXPORT unsigned char *CypSha256(unsigned char *md, uint32_t *md_len, const void *data,
                                    int32_t len) CYP_NOEXCEPT;
/// CypSha256Init is `CypSha1Init` for SHA-256.
CYP_EXPORT int32_t CypSha256Init(EVP_MD_CTX *ctx) CYP_NOEXCEPT;
/// CypSha256Update is the same operation as `CypSha1Update`.
CYP_EXPORT int32_t CypSha256Update(EVP_MD_CTX *ctx, const void *data, int32_t len) CYP_NOEXCEPT;
/// CypSha256Final is the same operation as `CypSha1Final`.
CYP_EXPORT int32_t CypSha256Final(EVP_MD_CTX *ctx, unsigned char *md, uint32_t *md_len) CYP_NOEXCEPT;

/// CypSha384 is `CypSha1` for SHA-384 (48 bytes to `md`).
CYP_EXPORT unsigned char *CypSha384(unsigned char *md, uint32_t *md_len, const void *data,
                                    int32_t len) CYP_NOEXCEPT;
/// CypSha384Init is `CypSha1Init` for SHA-384.
CYP_EXPORT int32_t CypSha384Init(EVP_MD_CTX *ctx) CYP_NOEXCEPT;
/// CypSha384Update is the same operation as `CypSha1Update`.
CYP_EXPORT int32_t CypSha384Update(EVP_MD_CTX *ctx, const void *data, int32_t len) CYP_NOEXCEPT;
/// CypSha384Final is the same operation as `CypSha1Final`.
CYP_EXPORT int32_t CypSha384Final(EVP_MD_CTX *ctx, unsigned char *md, uint32_t *md_len) CYP_NOEXCEPT;

/// CypSha512 is `CypSha1` for SHA-512 (64 bytes to `md`).
CYP_EXPORT unsigned char *CypSha512(unsigned char *md, uint32_t *md_len, const void *data,
                                    int32_t len) CYP_NOEXCEPT;
/// CypSha512Init is `CypSha1Init` for SHA-512.
CYP_EXPORT int32_t CypSha512Init(EVP_MD_CTX *ctx) CYP_NOEXCEPT;
/// CypSha512Update is the same operation as `CypSha1Update`.
CYP_EXPORT int32_t CypSha512Update(EVP_MD_CTX *ctx, const void *data, int32_t len) CYP_NOEXCEPT;
/// CypSha512Final is the same operation as `CypSha1Final`.
CYP_EXPORT int32_t CypSha512Final(EVP_MD_CTX *ctx, unsigned char *md, uint32_t *md_len) CYP_NOEXCEPT;

/// CypSha3_256 is `CypSha1` for SHA3-256 (32 bytes to `md`).
CYP_EXPORT unsigned char *CypSha3_256(unsigned char *md, uint32_t *md_len, const void *data,
                                      int32_t len) CYP_NOEXCEPT;
/// CypSha3_256Init is `CypSha1Init` for SHA3-256.
CYP_EXPORT int32_t CypSha3_256Init(EVP_MD_CTX *ctx) CYP_NOEXCEPT;
/// CypSha3_256Update is the same operation as `CypSha1Update`.
CYP_EXPORT int32_t CypSha3_256Update(EVP_MD_CTX *ctx, const void *data, int32_t len) CYP_NOEXCEPT;
/// CypSha3_256Final is the same operation as `CypSha1Final`.
CYP_EXPORT int32_t CypSha3_256Final(EVP_MD_CTX *ctx, unsigned char *md, uint32_t *md_len) CYP_NOEXCEPT;

/// CypSha3_384 is `CypSha1` for SHA3-384 (48 bytes to `md`).
CYP_EXPORT unsigned char *CypSha3_384(unsigned char *md, uint32_t *md_len, const void *data,
                                      int32_t len) CYP_NOEXCEPT;
/// CypSha3_384Init is `CypSha1Init` for SHA3-384.
CYP_EXPORT int32_t CypSha3_384Init(EVP_MD_CTX *ctx) CYP_NOEXCEPT;
/// CypSha3_384Update is the same operation as `CypSha1Update`.
CYP_EXPORT int32_t CypSha3_384Update(EVP_MD_CTX *ctx, const void *data, int32_t len) CYP_NOEXCEPT;
/// CypSha3_384Final is the same operation as `CypSha1Final`.
CYP_EXPORT int32_t CypSha3_384Final(EVP_MD_CTX *ctx, unsigned char *md, uint32_t *md_len) CYP_NOEXCEPT;

/// CypSha3_512 is `CypSha1` for SHA3-512 (64 bytes to `md`).
CYP_EXPORT unsigned char *CypSha3_512(unsigned char *md, uint32_t *md_len, const void *data,
                                      int32_t len) CYP_NOEXCEPT;
/// CypSha3_512Init is `CypSha1Init` for SHA3-512.
CYP_EXPORT int32_t CypSha3_512Init(EVP_MD_CTX *ctx) CYP_NOEXCEPT;
/// CypSha3_512Update is the same operation as `CypSha1Update`.
CYP_EXPORT int32_t CypSha3_512Update(EVP_MD_CTX *ctx, const void *data, int32_t len) CYP_NOEXCEPT;
/// CypSha3_512Final is the same operation as `CypSha1Final`.
CYP_EXPORT int32_t CypSha3_512Final(EVP_MD_CTX *ctx, unsigned char *md, uint32_t *md_len) CYP_NOEXCEPT;

/// CypEvpMdSha1 returns OpenSSL's static SHA-1 descriptor (EVP_sha1), for
/// `CypHmac` or OpenSSL itself; never freed.
CYP_EXPORT const EVP_MD *CypEvpMdSha1(void) CYP_NOEXCEPT;
/// CypEvpMdSha256 returns OpenSSL's static SHA-256 descriptor (EVP_sha256).
CYP_EXPORT const EVP_MD *CypEvpMdSha256(void) CYP_NOEXCEPT;
/// CypEvpMdSha384 returns OpenSSL's static SHA-384 descriptor (EVP_sha384).
CYP_EXPORT const EVP_MD *CypEvpMdSha384(void) CYP_NOEXCEPT;
/// CypEvpMdSha512 returns OpenSSL's static SHA-512 descriptor (EVP_sha512).
CYP_EXPORT const EVP_MD *CypEvpMdSha512(void) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * AES in ECB and CBC, the same in every mode. Key length in bits: 128, 192 or
 * 256; any other gives -1 before OpenSSL is called. CBC takes a 16-byte IV.
 * There is no padding and no final step: only whole 16-byte blocks are ever
 * output, a trailing partial block is dropped without error, and decryption
 * strips nothing. `out` holds at least `in_len` bytes; `out_len` may be null.
 */

/// CypAesCbcEncrypt encrypts the whole 16-byte blocks of the `in_len` bytes
/// at `in` with AES-CBC under `key` and `iv`, writes them to `out` and their
/// count to `*out_len` (when not null), and returns 0. It returns -1,
/// writing nothing, for an unsupported `key_bits`, a null `out` or `in` or a
/// negative `in_len`, and -1 when OpenSSL fails.
CYP_EXPORT int32_t CypAesCbcEncrypt(unsigned char *out, int32_t *out_len, const unsigned char *in, int32_t in_len,
                                    const unsigned char *key, int32_t key_bits,
                                    const unsigned char *iv) CYP_NOEXCEPT;
/// CypAesCbcDecrypt is `CypAesCbcEncrypt` decrypting.
CYP_EXPORT int32_t CypAesCbcDecrypt(unsigned char *out, int32_t *out_len, const unsigned char *in, int32_t in_len,
                                    const unsigned char *key, int32_t key_bits,
                                    const unsigned char *iv) CYP_NOEXCEPT;
/// CypAesEcbEncrypt is `CypAesCbcEncrypt` in ECB mode, without an IV.
CYP_EXPORT int32_t CypAesEcbEncrypt(unsigned char *out, int32_t *out_len, const unsigned char *in, int32_t in_len,
                                    const unsigned char *key, int32_t key_bits) CYP_NOEXCEPT;
/// CypAesEcbDecrypt is `CypAesCbcDecrypt` in ECB mode, without an IV.
CYP_EXPORT int32_t CypAesEcbDecrypt(unsigned char *out, int32_t *out_len, const unsigned char *in, int32_t in_len,
                                    const unsigned char *key, int32_t key_bits) CYP_NOEXCEPT;

/// CypAesCbcEncryptInit sets `ctx` (from `CYP_EVP_CIPHER_CTX_new`) up to
/// encrypt with AES-CBC under `key` and `iv`, padding off. It returns 0, or
/// -1 for an unsupported `key_bits` or a null `ctx` (both leaving `ctx`
/// untouched) or a failure of OpenSSL.
CYP_EXPORT int32_t CypAesCbcEncryptInit(EVP_CIPHER_CTX *ctx, const unsigned char *key, int32_t key_bits,
                                        const unsigned char *iv) CYP_NOEXCEPT;
/// CypAesCbcDecryptInit is `CypAesCbcEncryptInit` decrypting.
CYP_EXPORT int32_t CypAesCbcDecryptInit(EVP_CIPHER_CTX *ctx, const unsigned char *key, int32_t key_bits,
                                        const unsigned char *iv) CYP_NOEXCEPT;
/// CypAesEcbEncryptInit is `CypAesCbcEncryptInit` in ECB mode, without an IV.
CYP_EXPORT int32_t CypAesEcbEncryptInit(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                        int32_t key_bits) CYP_NOEXCEPT;
/// CypAesEcbDecryptInit is `CypAesCbcDecryptInit` in ECB mode, without an IV.
CYP_EXPORT int32_t CypAesEcbDecryptInit(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                        int32_t key_bits) CYP_NOEXCEPT;

/// CypAesCbcEncryptUpdate encrypts the `in_len` bytes at `in` with the
/// context an encrypting Init set up, in the mode that Init chose. It writes
/// every whole block now complete to `out` and their count to `*out_len`
/// (when not null); bytes short of a block wait in `ctx` for the next call.
/// It returns 0, or -1 when `ctx`, `out` or `in` is null, `in_len` is
/// negative (`*out_len` untouched) or OpenSSL fails.
CYP_EXPORT int32_t CypAesCbcEncryptUpdate(EVP_CIPHER_CTX *ctx, unsigned char *out, int32_t *out_len,
                                          const unsigned char *in, int32_t in_len) CYP_NOEXCEPT;
/// CypAesCbcEncryptFinal resets `ctx`, dropping any partial block it holds,
/// and writes nothing; the context is ready for a new Init or for
/// `CYP_EVP_CIPHER_CTX_free`. It returns 0, or -1 when OpenSSL fails. All
/// four Final functions are this one operation.
CYP_EXPORT int32_t CypAesCbcEncryptFinal(EVP_CIPHER_CTX *ctx) CYP_NOEXCEPT;
/// CypAesCbcDecryptUpdate is `CypAesCbcEncryptUpdate` for a context that a
/// decrypting Init set up.
CYP_EXPORT int32_t CypAesCbcDecryptUpdate(EVP_CIPHER_CTX *ctx, unsigned char *out, int32_t *out_len,
                                          const unsigned char *in, int32_t in_len) CYP_NOEXCEPT;
/// CypAesCbcDecryptFinal is the same operation as `CypAesCbcEncryptFinal`.
CYP_EXPORT int32_t CypAesCbcDecryptFinal(EVP_CIPHER_CTX *ctx) CYP_NOEXCEPT;
/// CypAesEcbEncryptUpdate is the same operation as `CypAesCbcEncryptUpdate`.
CYP_EXPORT int32_t CypAesEcbEncryptUpdate(EVP_CIPHER_CTX *ctx, unsigned char *out, int32_t *out_len,
                                          const unsigned char *in, int32_t in_len) CYP_NOEXCEPT;
/// CypAesEcbEncryptFinal is the same operation as `CypAesCbcEncryptFinal`.
CYP_EXPORT int32_t CypAesEcbEncryptFinal(EVP_CIPHER_CTX *ctx) CYP_NOEXCEPT;
/// CypAesEcbDecryptUpdate is the same operation as `CypAesCbcDecryptUpdate`.
CYP_EXPORT int32_t CypAesEcbDecryptUpdate(EVP_CIPHER_CTX *ctx, unsigned char *out, int32_t *out_len,
                                          const unsigned char *in, int32_t in_len) CYP_NOEXCEPT;
/// CypAesEcbDecryptFinal is the same operation as `CypAesCbcEncryptFinal`.
CYP_EXPORT int32_t CypAesEcbDecryptFinal(EVP_CIPHER_CTX *ctx) CYP_NOEXCEPT;

/// CYP_EVP_CIPHER_CTX_new returns a new cipher context (OpenSSL's
/// EVP_CIPHER_CTX_new), or null when none can be allocated. Free it with
/// `CYP_EVP_CIPHER_CTX_free`.
CYP_EXPORT EVP_CIPHER_CTX *CYP_EVP_CIPHER_CTX_new(void) CYP_NOEXCEPT;
/// CYP_EVP_CIPHER_CTX_free frees `ctx` (OpenSSL's EVP_CIPHER_CTX_free); null
/// is allowed.
CYP_EXPORT void CYP_EVP_CIPHER_CTX_free(EVP_CIPHER_CTX *ctx) CYP_NOEXCEPT;
/// CYP_EVP_CIPHER_CTX_reset resets `ctx` and returns OpenSSL's own result of
/// EVP_CIPHER_CTX_reset: 1 on success, 0 on failure (where the Final
/// functions, doing the same, return 0 and -1).
CYP_EXPORT int CYP_EVP_CIPHER_CTX_reset(EVP_CIPHER_CTX *ctx) CYP_NOEXCEPT;

/// CypAesEncryptSetKey expands the `key_bits`-bit `key` into the caller's
/// AES_KEY `*key_schedule` for encryption. It returns 0; -1 when
/// `key_schedule` or `key` is null; -2 when `key_bits` is not 128, 192 or
/// 256; -3 when OpenSSL refuses the key.
CYP_EXPORT int32_t CypAesEncryptSetKey(struct aes_key_st *key_schedule, const unsigned char *key,
                                       int32_t key_bits) CYP_NOEXCEPT;
/// CypAesDecryptSetKey is `CypAesEncryptSetKey` for the decryption schedule.
CYP_EXPORT int32_t CypAesDecryptSetKey(struct aes_key_st *key_schedule, const unsigned char *key,
                                       int32_t key_bits) CYP_NOEXCEPT;
/// CypAesEncryptBlock encrypts the one 16-byte block at `in` with the
/// schedule from `CypAesEncryptSetKey` and writes it to `out` (which may be
/// `in`). Note the order: schedule, output, input. It returns 0, or -1 when
/// any pointer is null.
CYP_EXPORT int32_t CypAesEncryptBlock(const struct aes_key_st *key_schedule, unsigned char *out,
                                      const unsigned char *in) CYP_NOEXCEPT;
/// CypAesDecryptBlock is `CypAesEncryptBlock` decrypting, with the schedule
/// from `CypAesDecryptSetKey`.
CYP_EXPORT int32_t CypAesDecryptBlock(const struct aes_key_st *key_schedule, unsigned char *out,
                                      const unsigned char *in) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * HMAC and PBKDF2-HMAC-SHA1. Results are OpenSSL's own; no key length,
 * iteration count or digest is refused by the library. The caller creates
 * an HMAC context with OpenSSL's HMAC_CTX_new and frees it with
 * HMAC_CTX_free; a context started by any Init is continued with
 * `CypHmacUpdate` and finished with `CypHmacFinal`.
 */

/// CypHmac computes the HMAC with digest `md` of the `data_len` bytes at
/// `data` under the `key_len`-byte `key`, writes it to `out` and its length
/// to `*out_len` (when not null): OpenSSL's HMAC, in its argument order. It
/// returns `out`, or null on failure.
CYP_EXPORT unsigned char *CypHmac(const EVP_MD *md, const void *key, int32_t key_len, const unsigned char *data,
                                  size_t data_len, unsigned char *out, uint32_t *out_len) CYP_NOEXCEPT;
/// CypHmacInitEx starts (or, with a null `key`, restarts with the previous
/// key) an HMAC with digest `md` in `ctx` (OpenSSL's HMAC_Init_ex; `engine`
/// may be null). It returns 1, or 0 on failure.
CYP_EXPORT int CypHmacInitEx(HMAC_CTX *ctx, const void *key, int32_t key_len, const EVP_MD *md,
                             ENGINE *engine) CYP_NOEXCEPT;
/// CypHmacUpdate feeds the `data_len` bytes at `data` into `ctx`. It returns
/// 1, or 0 when `ctx` is null or OpenSSL fails.
CYP_EXPORT int CypHmacUpdate(HMAC_CTX *ctx, const unsigned char *data, size_t data_len) CYP_NOEXCEPT;
/// CypHmacFinal writes the MAC of `ctx` to `out` and its length to `*out_len`
/// (when not null). It returns 1, or 0 when `ctx` is null or OpenSSL fails.
CYP_EXPORT int CypHmacFinal(HMAC_CTX *ctx, unsigned char *out, uint32_t *out_len) CYP_NOEXCEPT;

/// CypHmacSha1 writes the HMAC-SHA1 of the `data_len` bytes at `data` under
/// the `key_len`-byte `key` to `out` (20 bytes) and 20 to `*out_len` (when
/// not null). Note the order: output, data, key. It returns `out`, or null on
/// failure.
CYP_EXPORT unsigned char *CypHmacSha1(unsigned char *out, uint32_t *out_len, const unsigned char *data,
                                      size_t data_len, const void *key, int32_t key_len) CYP_NOEXCEPT;
/// CypHmacSha1Init starts an HMAC-SHA1 in `ctx` under the `key_len`-byte
/// `key` (a null `key` restarts with the previous one). It returns 1, or 0 on
/// failure.
CYP_EXPORT int CypHmacSha1Init(HMAC_CTX *ctx, const void *key, int32_t key_len) CYP_NOEXCEPT;
/// CypHmacSha256 is `CypHmacSha1` with SHA-256 (32 bytes to `out`).
CYP_EXPORT unsigned char *CypHmacSha256(unsigned char *out, uint32_t *out_len, const unsigned char *data,
                                        size_t data_len, const void *key, int32_t key_len) CYP_NOEXCEPT;
/// CypHmacSha256Init is `CypHmacSha1Init` with SHA-256.
CYP_EXPORT int CypHmacSha256Init(HMAC_CTX *ctx, const void *key, int32_t key_len) CYP_NOEXCEPT;
/// CypHmacSha384 is `CypHmacSha1` with SHA-384 (48 bytes to `out`).
CYP_EXPORT unsigned char *CypHmacSha384(unsigned char *out, uint32_t *out_len, const unsigned char *data,
                                        size_t data_len, const void *key, int32_t key_len) CYP_NOEXCEPT;
/// CypHmacSha384Init is `CypHmacSha1Init` with SHA-384.
CYP_EXPORT int CypHmacSha384Init(HMAC_CTX *ctx, const void *key, int32_t key_len) CYP_NOEXCEPT;
/// CypHmacSha512 is `CypHmacSha1` with SHA-512 (64 bytes to `out`).
CYP_EXPORT unsigned char *CypHmacSha512(unsigned char *out, uint32_t *out_len, const unsigned char *data,
                                        size_t data_len, const void *key, int32_t key_len) CYP_NOEXCEPT;
/// CypHmacSha512Init is `CypHmacSha1Init` with SHA-512.
CYP_EXPORT int CypHmacSha512Init(HMAC_CTX *ctx, const void *key, int32_t key_len) CYP_NOEXCEPT;
/// CypHmacSha3_256 is `CypHmacSha1` with SHA3-256 (32 bytes to `out`).
CYP_EXPORT unsigned char *CypHmacSha3_256(unsigned char *out, uint32_t *out_len, const unsigned char *data,
                                          size_t data_len, const void *key, int32_t key_len) CYP_NOEXCEPT;
/// CypHmacSha3_256Init is `CypHmacSha1Init` with SHA3-256.
CYP_EXPORT int CypHmacSha3_256Init(HMAC_CTX *ctx, const void *key, int32_t key_len) CYP_NOEXCEPT;
/// CypHmacSha3_384 is `CypHmacSha1` with SHA3-384 (48 bytes to `out`).
CYP_EXPORT unsigned char *CypHmacSha3_384(unsigned char *out, uint32_t *out_len, const unsigned char *data,
                                          size_t data_len, const void *key, int32_t key_len) CYP_NOEXCEPT;
/// CypHmacSha3_384Init is `CypHmacSha1Init` with SHA3-384.
CYP_EXPORT int CypHmacSha3_384Init(HMAC_CTX *ctx, const void *key, int32_t key_len) CYP_NOEXCEPT;
/// CypHmacSha3_512 is `CypHmacSha1` with SHA3-512 (64 bytes to `out`).
CYP_EXPORT unsigned char *CypHmacSha3_512(unsigned char *out, uint32_t *out_len, const unsigned char *data,
                                          size_t data_len, const void *key, int32_t key_len) CYP_NOEXCEPT;
/// CypHmacSha3_512Init is `CypHmacSha1Init` with SHA3-512.
CYP_EXPORT int CypHmacSha3_512Init(HMAC_CTX *ctx, const void *key, int32_t key_len) CYP_NOEXCEPT;

/// CypDeriveKey derives `out_len` bytes from `password` and `salt` with
/// PBKDF2-HMAC-SHA1 and `iterations` rounds and writes them to `out` (note:
/// buffer before length, the reverse of OpenSSL's order). It returns 1, or 0
/// on failure.
CYP_EXPORT int CypDeriveKey(const char *password, int32_t password_len, const unsigned char *salt,
                            int32_t salt_len, int32_t iterations, unsigned char *out,
                            int32_t out_len) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * RSA objects, signatures over precomputed digests, big numbers, key
 * generation. Keys are OpenSSL RSA objects, released with `CypRsaFree`; a
 * key may be used for signing and verifying from several threads at once.
 */

/// CypRsaNew returns a new empty RSA key (OpenSSL's RSA_new), or null when
/// none can be allocated.
CYP_EXPORT RSA *CypRsaNew(void) CYP_NOEXCEPT;
/// CypRsaFree frees `key` (OpenSSL's RSA_free); null is allowed.
CYP_EXPORT void CypRsaFree(RSA *key) CYP_NOEXCEPT;
/// CypRsaSize returns the modulus length of `key` in bytes (256 for a
/// 2048-bit key), or 0 when `key` is null or has no modulus yet.
CYP_EXPORT int32_t CypRsaSize(const RSA *key) CYP_NOEXCEPT;
/// CypRsaSign signs the precomputed `digest_len`-byte `digest` of digest
/// type `type` (an OpenSSL NID, e.g. NID_sha256) with PKCS#1 v1.5 and a
/// DigestInfo, writing `CypRsaSize(key)` bytes to `sig` and their count to
/// `*sig_len`. Note the order: key, type, output, input. It returns 1, or 0
/// when `key` is null or has no modulus, or OpenSSL fails.
CYP_EXPORT int CypRsaSign(RSA *key, int32_t type, unsigned char *sig, uint32_t *sig_len,
                          const unsigned char *digest, uint32_t digest_len) CYP_NOEXCEPT;
/// CypRsaVerify returns 1 when `sig` is a valid `CypRsaSign` signature of
/// `digest` with digest type `type` under `key`, and 0 otherwise (a bad
/// signature, a null or empty key, or a failure of OpenSSL).
CYP_EXPORT int CypRsaVerify(RSA *key, int32_t type, const unsigned char *digest, uint32_t digest_len,
                            const unsigned char *sig, uint32_t sig_len) CYP_NOEXCEPT;
/// CypRsaGenerateKey generates an RSA key of `bits` bits with public exponent
/// `e` and returns it, or null when generation fails (including a `callback`
/// that returns 0). `callback`, when not null, is OpenSSL's progress callback
/// (BN_GENCB style); below 1024 bits its result is ignored.
///
/// With the machine's FIPS setting on, a request under 1024 bits is reported
/// to the crypto daemon, which puts the whole machine into FIPS error mode;
/// the key is generated and returned all the same. Also with the setting on,
/// a key of 1024 bits or more is given a pairwise test (sign and verify,
/// encrypt and decrypt); a key that fails it is reported the same way,
/// after the test's lines on standard output, and still returned.
///
/// The first call of 1024 bits or more in the process brings OpenSSL up from
/// the executable's folder (see the overview); a failed bring-up is reported
/// as a FIPS error when the setting is on, is not retried, and generation
/// goes on.
CYP_EXPORT RSA *CypRsaGenerateKey(int32_t bits, uint32_t e, int (*callback)(int, int, BN_GENCB *)) CYP_NOEXCEPT;

/// CypBnBinToBn reads the `len` big-endian bytes at `bytes` into `target`,
/// or into a new big number when `target` is null (the caller frees it with
/// OpenSSL's BN_free). It returns the big number, or null on failure.
CYP_EXPORT BIGNUM *CypBnBinToBn(BIGNUM *target, const unsigned char *bytes, int32_t len) CYP_NOEXCEPT;
/// CypBnBnToBin writes `bn` to `out` as big-endian bytes without leading
/// zeros (`CypBnNumBytes(bn)` of them) and returns their count.
CYP_EXPORT int32_t CypBnBnToBin(const BIGNUM *bn, unsigned char *out) CYP_NOEXCEPT;
/// CypBnNumBits returns the bit length of `bn`, or 0 when it is zero or null.
CYP_EXPORT int32_t CypBnNumBits(const BIGNUM *bn) CYP_NOEXCEPT;
/// CypBnNumBytes returns the byte length of `bn`, (bits + 7) / 8, or 0 when it
/// is zero or null.
CYP_EXPORT int32_t CypBnNumBytes(const BIGNUM *bn) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * X.509 and TLS contexts. While the FIPS mode flag is on, contexts exclude
 * SSL 3.0, TLS 1.0 and TLS 1.1 (options 0x16000000) and use the library's
 * cipher list (`CypGetCipherList`); the flag is read at each call. libssl is
 * loaded at the first TLS call; without it the TLS functions fail as below.
 * One context must not be configured by two threads at once.
 */

/// CypX509New returns a new empty certificate (OpenSSL's X509_new), or null.
CYP_EXPORT X509 *CypX509New(void) CYP_NOEXCEPT;
/// CypX509Free frees `cert` (OpenSSL's X509_free); null is allowed.
CYP_EXPORT void CypX509Free(X509 *cert) CYP_NOEXCEPT;
/// CypX509Decode decodes the DER certificate in the `len` bytes at `der`
/// (trailing bytes are ignored) and returns it, to be freed with
/// `CypX509Free`. It returns null when `der` is null, `len` is 0 or less, or
/// the bytes are no certificate.
CYP_EXPORT X509 *CypX509Decode(const unsigned char *der, int32_t len) CYP_NOEXCEPT;
/// CypX509IsFipsCompliant returns 1 when the public key of `cert` is an RSA
/// key of at least 2048 bits, and 0 otherwise: a shorter RSA key, any other
/// key type, no key, or a null `cert`. Nothing else is judged (not the
/// signature algorithm, the validity period or the issuer), whatever the
/// FIPS switches say.
CYP_EXPORT int32_t CypX509IsFipsCompliant(X509 *cert) CYP_NOEXCEPT;

/// CypTlsCtxNew returns a new TLS context for `method` (OpenSSL's
/// SSL_CTX_new), to be freed with `CypTlsCtxFree`; while the FIPS mode flag is
/// on, with the FIPS exclusions and the library's cipher list (applied
/// without checking their results). It returns null when `method` is null,
/// OpenSSL fails or libssl cannot be loaded.
CYP_EXPORT SSL_CTX *CypTlsCtxNew(const struct ssl_method_st *method) CYP_NOEXCEPT;
/// CypTlsCtxFree frees `ctx` (OpenSSL's SSL_CTX_free); null is allowed.
CYP_EXPORT void CypTlsCtxFree(SSL_CTX *ctx) CYP_NOEXCEPT;
/// CypTlsCtxGetOptions returns the 64-bit option set of `ctx`, or 0 when
/// `ctx` is null or libssl cannot be loaded.
CYP_EXPORT uint64_t CypTlsCtxGetOptions(const SSL_CTX *ctx) CYP_NOEXCEPT;
/// CypTlsCtxSetOptions adds `options`, widened with its sign (bit 31 also
/// sets bits 32 to 63), to `ctx`, plus the FIPS exclusions while the FIPS
/// mode flag is on. It returns the new option set, or 0 when `ctx` is null or
/// libssl cannot be loaded.
CYP_EXPORT uint64_t CypTlsCtxSetOptions(SSL_CTX *ctx, int32_t options) CYP_NOEXCEPT;
/// CypTlsCtxClearOptions removes `options`, widened with its sign, from
/// `ctx`, with no FIPS rule: the only way to take the FIPS exclusions off
/// again. It returns the new option set, or 0 when `ctx` is null or libssl
/// cannot be loaded.
CYP_EXPORT uint64_t CypTlsCtxClearOptions(SSL_CTX *ctx, int32_t options) CYP_NOEXCEPT;
/// CypTlsSetCipherList sets the cipher list of `ctx` to `ciphers`, or, while
/// the FIPS mode flag is on, to the library's list whatever `ciphers` says.
/// It returns 1, or 0 when `ctx` is null, OpenSSL refuses the list or libssl
/// cannot be loaded.
CYP_EXPORT int CypTlsSetCipherList(SSL_CTX *ctx, const char *ciphers) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * Random numbers: the process random source, entropy, DRBG self-tests. The
 * process random source is one AES-256 CTR_DRBG per process behind a lock,
 * with a continuous test of every 32-byte block; any thread may call it.
 */

/// CypGetRandomBytes writes `len` random bytes to `out` and returns `len`.
/// It returns 0 and writes nothing when `len` is below 1 or `out` is null.
/// It returns -1 when the continuous test fails (the generator gave the same
/// 32-byte block ten times over): the host's `EnterErrorMode` callback is
/// called with "DRBG continuous test failed (-1)\n", the same line is printed
/// on standard output, the bytes of earlier blocks stay in `out`, and the
/// next call proceeds as normal. The daemon is not told.
CYP_EXPORT int32_t CypGetRandomBytes(unsigned char *out, int32_t len) CYP_NOEXCEPT;
/// CypAddRandSeedEntropy folds the SHA-256 digest of the `len` bytes at
/// `data` into the process random source's entropy pool (a `len` of 0 folds
/// the digest of the empty string); the next request instantiates the
/// generator anew. It always returns 0; a null `data` or a negative `len` is
/// ignored.
CYP_EXPORT int32_t CypAddRandSeedEntropy(const void *data, int32_t len) CYP_NOEXCEPT;
/// CypGenerateEntropy writes `len` bytes of seed material to `out` and
/// returns `len`: up to 32 bytes of a SHA-256 digest of a fresh sample of
/// process and system state (with bytes of the operating system's generator
/// mixed in), followed, beyond 32 bytes, by `CypGetRandomBytes` output (whose
/// result is not checked). It returns -1 when `out` is null or `len` is
/// negative, or when the digest cannot be computed; a `len` of 0 returns 0.
CYP_EXPORT int32_t CypGenerateEntropy(unsigned char *out, int32_t len) CYP_NOEXCEPT;

/// ctr_drbg_test_vector is a CTR_DRBG AES-256 test vector (derivation
/// function, no prediction resistance, 256-bit outputs) for
/// `CypFipsTvCtrDrbgAes256`: 240 bytes without padding, read and written in
/// place. An optional field of 32 zero bytes counts as absent.
typedef struct ctr_drbg_test_vector {
    unsigned char entropy_input[32];            ///< Entropy input of the instantiation.
    unsigned char nonce[16];                    ///< Nonce of the instantiation.
    unsigned char personalization_string[32];   ///< Optional personalization string.
    unsigned char entropy_input_reseed[32];     ///< Entropy input of the reseed.
    unsigned char additional_input_reseed[32];  ///< Optional additional input of the reseed.
    unsigned char additional_input_1[32];       ///< Optional additional input of the first generate.
    unsigned char additional_input_2[32];       ///< Optional additional input of the second generate.
    unsigned char returned_bits[32];            ///< Written: the output of the second generate.
} ctr_drbg_test_vector;

/// CypFipsKatCtrDrbgAes256 draws one 32-byte block from the process random
/// source through its continuous test, exactly as a 32-byte
/// `CypGetRandomBytes` would, and discards it; it compares nothing with a
/// stored answer. It returns 0; -2 when `force_failure` is non-zero and the
/// draw succeeded; -1 when the continuous test failed (with the callback and
/// the standard-output line of `CypGetRandomBytes`).
CYP_EXPORT int32_t CypFipsKatCtrDrbgAes256(int32_t force_failure) CYP_NOEXCEPT;
/// CypFipsTvCtrDrbgAes256 runs the test vector `*record` (instantiate,
/// reseed, generate, generate) on a generator of its own, independent of the
/// process random source, and writes the second output to
/// `record->returned_bits`, leaving every other field as it was; the caller
/// compares it with the expected bits. `len` must be 240, the record's size.
/// It returns 0; -1 when `record` is null or `len` is not 240 (nothing read
/// or written); 1 when a generator step refuses (it does not with a
/// well-formed record).
CYP_EXPORT int32_t CypFipsTvCtrDrbgAes256(ctr_drbg_test_vector *record, int32_t len) CYP_NOEXCEPT;

/* ---------------------------------------------------------------------------
 * DRBG handles: a generator family apart from the process random source.
 * Each function forwards to the operation of the handle's table and returns
 * its result. A null handle stands for the library's default generator,
 * set up at load with the built-in table: ANSI X9.31 with AES-128, a
 * key that is a setting of the build and a seed gathered by
 * `CypGenerateEntropy`. The results given below are the built-in table's; a
 * caller's own table answers for itself. Each built-in generator has its own
 * lock, so one handle may be used from several threads, except by
 * `CypDrbgInit` and `CypDrbgCleanup`, which must not overlap any other use
 * of that handle.
 */

/// drbg_init_fn is the `init` slot: creates a state and stores it in `*state`.
typedef int32_t drbg_init_fn(void **state, const unsigned char *key, int32_t key_len, const unsigned char *seed,
                             int32_t seed_len);
/// drbg_set_rand_key_fn is the `setRandKey` slot.
typedef int32_t drbg_set_rand_key_fn(void *state, const unsigned char *key, int32_t key_len);
/// drbg_set_rand_seed_fn is the `setRandSeed` slot.
typedef int32_t drbg_set_rand_seed_fn(void *state, const unsigned char *seed, int32_t seed_len);
/// drbg_add_rand_seed_entropy_fn is the `addRandSeedEntropy` slot.
typedef int32_t drbg_add_rand_seed_entropy_fn(void *state, const void *data, int32_t len);
/// drbg_get_rand_bytes_fn is the `getRandBytes` slot.
typedef int32_t drbg_get_rand_bytes_fn(void *state, unsigned char *out, int32_t len);
/// drbg_cleanup_fn is the `cleanup` slot: releases the state.
typedef int32_t drbg_cleanup_fn(void *state);
/// drbg_do_kat_tests_fn is the `doKatTests` slot.
typedef int32_t drbg_do_kat_tests_fn(void *state, int32_t force_failure);

/// drbg_ops is a generator's table of seven operations, in this order.
typedef struct drbg_ops {
    drbg_init_fn *init;                                 ///< Called by `CypDrbgInit`.
    drbg_set_rand_key_fn *setRandKey;                   ///< Called by `CypDrbgSetRandKey`.
    drbg_set_rand_seed_fn *setRandSeed;                 ///< Called by `CypDrbgSetRandSeed`.
    drbg_add_rand_seed_entropy_fn *addRandSeedEntropy;  ///< Called by `CypDrbgAddRandSeedEntropy`.
    drbg_get_rand_bytes_fn *getRandBytes;               ///< Called by `CypDrbgGetRandBytes`.
    drbg_cleanup_fn *cleanup;                           ///< Called by `CypDrbgCleanup`.
    drbg_do_kat_tests_fn *doKatTests;                   ///< Called by `CypDrbgDoKatTests`.
} drbg_ops;

/// drbg_handle pairs a generator state with the table that serves it.
typedef struct drbg_handle {
    void *state;          ///< Opaque state made by the table's `init`; null before.
    const drbg_ops *ops;  ///< The table that serves this handle.
} drbg_handle;

/// CypDrbgInit sets `handle` up with the table `ops` (the built-in one when
/// `ops` is null): it sets the handle's state to null and its table to that
/// one, then returns the table's `init`. The built-in `init` uses the first
/// 16 bytes of `key` (the build's default key when `key` is null) and of
/// `seed` (a gathered seed when `seed` is null) and returns 0; -1 when a key
/// or seed is given with fewer than 16 bytes or the table has no `init`; -2
/// when no state can be allocated; -3 when its lock cannot be created. On
/// failure the handle's state stays null. With a null handle, or the default
/// handle already set up, it returns 0 and changes nothing.
CYP_EXPORT int32_t CypDrbgInit(drbg_handle *handle, const drbg_ops *ops, const unsigned char *key, int32_t key_len,
                               const unsigned char *seed, int32_t seed_len) CYP_NOEXCEPT;
/// CypDrbgSetRandKey replaces the generator's AES-128 key with the first 16
/// bytes of `key`. It returns 0, or -1 when `key` is null or shorter than 16
/// bytes, the handle is not set up, or its table lacks the slot.
CYP_EXPORT int32_t CypDrbgSetRandKey(drbg_handle *handle, const unsigned char *key, int32_t key_len) CYP_NOEXCEPT;
/// CypDrbgSetRandSeed replaces the generator's seed value V with the first 16
/// bytes of `seed`. It returns 0, or -1 as `CypDrbgSetRandKey` does.
CYP_EXPORT int32_t CypDrbgSetRandSeed(drbg_handle *handle, const unsigned char *seed,
                                      int32_t seed_len) CYP_NOEXCEPT;
/// CypDrbgAddRandSeedEntropy mixes the SHA-256 digest of the `len` bytes at
/// `data` into the generator's V. It returns 0, also for a null `data` or a
/// `len` below 1, which change nothing; -1 when the handle is not set up or
/// its table lacks the slot. A digest that cannot be computed leaves V as it
/// was and, with the FIPS setting on, is reported to the crypto daemon as a
/// FIPS error (the machine enters FIPS error mode).
CYP_EXPORT int32_t CypDrbgAddRandSeedEntropy(drbg_handle *handle, const void *data, int32_t len) CYP_NOEXCEPT;
/// CypDrbgGetRandBytes writes `len` random bytes to `out`, one 16-byte X9.31
/// step at a time, and returns `len` (so 0 or a negative `len` is returned as
/// it is, with nothing written). It returns -999 when a step repeats the
/// previous block: the repeated block is not output, the bytes of earlier
/// steps stay in `out`, and with the FIPS setting on the failure is reported
/// to the crypto daemon, which puts the machine into FIPS error mode. It
/// returns -1 when `out` is null with a positive `len`, the generator cannot
/// be set up, or the table lacks the slot.
CYP_EXPORT int32_t CypDrbgGetRandBytes(drbg_handle *handle, unsigned char *out, int32_t len) CYP_NOEXCEPT;
/// CypDrbgCleanup releases the generator state of `handle` through its
/// table's `cleanup` and returns its result: 0 for the built-in table, which
/// also sets the handle's state to null. A null handle or the default handle
/// returns 0 and releases nothing: the default generator lives as long as the
/// process. It returns -1 when the handle has no table or its table lacks
/// the slot.
CYP_EXPORT int32_t CypDrbgCleanup(drbg_handle *handle) CYP_NOEXCEPT;
/// CypDrbgDoKatTests runs the table's known-answer test. The built-in one
/// runs one X9.31 step on a fixed AES-128 vector and returns 0 when it gives
/// the expected block, -1 otherwise; a non-zero `force_failure` spoils the
/// result first, so it returns -1. The handle's state is not used. It
/// returns -1 when the table lacks the slot.
CYP_EXPORT int32_t CypDrbgDoKatTests(drbg_handle *handle, int32_t force_failure) CYP_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#undef CYP_NOEXCEPT

#endif /* CXCRYPT_H */
