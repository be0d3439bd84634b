#include <openssl/aes.h>
#include <openssl/evp.h>

#include <cstdint>

#include "cxcrypt.h"
#include "sym/internal.h"
#include "sym/status.h"

namespace cx::sym {
namespace {

// The mode matters only when the cipher is chosen; after that the context carries it. The
// direction is not read back from the context, so each update has to name the one its Init used.
enum class Mode { kCbc, kEcb };
enum class Direction { kEncrypt, kDecrypt };

// Null for any key length but the three AES ones.
const EVP_CIPHER *cipher_for(Mode mode, int32_t key_bits) noexcept {
    switch (key_bits) {
        case 128:
            return mode == Mode::kCbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        case 192:
            return mode == Mode::kCbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        case 256:
            return mode == Mode::kCbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
        default:
            return nullptr;
    }
}

// The one-shot exports' cipher: fetched once (see fetched.cc) where it can
// be, since the legacy descriptor is looked up in the provider store again
// by every initialisation; the same cipher either way.
const EVP_CIPHER *one_shot_cipher(Mode mode, int32_t key_bits) noexcept {
    const EVP_CIPHER *legacy = cipher_for(mode, key_bits);
    if (legacy == nullptr) return nullptr;
    const int size = key_bits == 128 ? 0 : key_bits == 192 ? 1 : 2;
    const EVP_CIPHER *fetched = fetched_cipher(static_cast<Cipher>((mode == Mode::kCbc ? 0 : 3) + size));
    return fetched != nullptr ? fetched : legacy;
}

// fresh: ctx comes straight from EVP_CIPHER_CTX_new, where EVP_EncryptInit's
// reset before the _ex form has nothing to clear and is skipped.
int32_t init_cipher(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, Direction dir, const unsigned char *key,
                    const unsigned char *iv, bool fresh = false) noexcept {
    int ok;
    if (fresh)
        ok = dir == Direction::kEncrypt ? EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv)
                                        : EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv);
    else
        ok = dir == Direction::kEncrypt ? EVP_EncryptInit(ctx, cipher, key, iv)
                                        : EVP_DecryptInit(ctx, cipher, key, iv);
    int32_t status = status_of(ok);
    if (status != kOk) return status;
    // Callers deal in whole blocks: no padding is ever added or stripped.
    return status_of(EVP_CIPHER_CTX_set_padding(ctx, 0));
}

// OpenSSL checks a negative length only down to -16 and writes past out
// below that, so every negative length, like a null buffer, is refused here,
// out_len untouched.
int32_t update(EVP_CIPHER_CTX *ctx, Direction dir, unsigned char *out, int32_t *out_len, const unsigned char *in,
               int32_t in_len) noexcept {
    if (ctx == nullptr || out == nullptr || in == nullptr || in_len < 0) return kFail;
    int scratch = 0;
    int *written = out_len != nullptr ? out_len : &scratch;
    return status_of(dir == Direction::kEncrypt ? EVP_EncryptUpdate(ctx, out, written, in, in_len)
                                                : EVP_DecryptUpdate(ctx, out, written, in, in_len));
}

// Output that starts inside the input, or input that starts inside the
// output, would be read after it was written: a wrong result reported as
// success. The output is the input's whole blocks; the very same buffer is
// fine.
bool overlaps_partly(const unsigned char *out, const unsigned char *in, int32_t in_len) noexcept {
    const auto o = reinterpret_cast<uintptr_t>(out), i = reinterpret_cast<uintptr_t>(in);
    const uintptr_t out_len = static_cast<uintptr_t>(in_len) / 16 * 16;
    return o != i && out_len != 0 && o < i + static_cast<uintptr_t>(in_len) && i < o + out_len;
}

// No final step: with padding off the update emits every whole block, and the
// reset drops a trailing partial one. CBC without an IV would chain from
// zeros: refused, as is a partly overlapping output.
int32_t one_shot(Mode mode, Direction dir, unsigned char *out, int32_t *out_len, const unsigned char *in,
                 int32_t in_len, const unsigned char *key, int32_t key_bits, const unsigned char *iv) noexcept {
    if (out == nullptr || in == nullptr || in_len < 0) return kFail;
    if ((mode == Mode::kCbc && iv == nullptr) || overlaps_partly(out, in, in_len)) return kFail;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return kFail;
    int32_t result = kFail;
    if (const EVP_CIPHER *cipher = one_shot_cipher(mode, key_bits); cipher != nullptr) {
        if (init_cipher(ctx, cipher, dir, key, iv, true) == kOk)
            result = update(ctx, dir, out, out_len, in, in_len);
    }
    // The free resets the context first, which drops a held-back partial
    // block as a reset of its own would.
    EVP_CIPHER_CTX_free(ctx);
    return result;
}

int32_t init(EVP_CIPHER_CTX *ctx, Mode mode, Direction dir, const unsigned char *key, int32_t key_bits,
             const unsigned char *iv) noexcept {
    const EVP_CIPHER *cipher = cipher_for(mode, key_bits);
    if (cipher == nullptr || ctx == nullptr) return kFail;
    return init_cipher(ctx, cipher, dir, key, iv);
}

// Takes no output buffer because nothing is left to emit. The reset discards the key and any
// partial block still held, without telling the caller that one was there.
int32_t final(EVP_CIPHER_CTX *ctx) noexcept { return status_of(EVP_CIPHER_CTX_reset(ctx)); }

using SetKeyFn = int (*)(const unsigned char *, int, AES_KEY *);

int32_t set_key(SetKeyFn set, AES_KEY *schedule, const unsigned char *key, int32_t key_bits) noexcept {
    if (schedule == nullptr || key == nullptr) return kKeyNullArgument;
    if (key_bits != 128 && key_bits != 192 && key_bits != 256) return kKeyBadLength;
    return set(key, key_bits, schedule) < 0 ? kKeyRefused : kOk;
}

}  // namespace
}  // namespace cx::sym

using cx::sym::Direction;
using cx::sym::Mode;

extern "C" int32_t CypAesCbcEncrypt(unsigned char *out, int32_t *out_len, const unsigned char *in, int32_t in_len,
                                    const unsigned char *key, int32_t key_bits, const unsigned char *iv) noexcept {
    return cx::sym::one_shot(Mode::kCbc, Direction::kEncrypt, out, out_len, in, in_len, key, key_bits, iv);
}

extern "C" int32_t CypAesCbcDecrypt(unsigned char *out, int32_t *out_len, const unsigned char *in, int32_t in_len,
                                    const unsigned char *key, int32_t key_bits, const unsigned char *iv) noexcept {
    return cx::sym::one_shot(Mode::kCbc, Direction::kDecrypt, out, out_len, in, in_len, key, key_bits, iv);
}

extern "C" int32_t CypAesEcbEncrypt(unsigned char *out, int32_t *out_len, const unsigned char *in, int32_t in_len,
                                    const unsigned char *key, int32_t key_bits) noexcept {
    return cx::sym::one_shot(Mode::kEcb, Direction::kEncrypt, out, out_len, in, in_len, key, key_bits, nullptr);
}

extern "C" int32_t CypAesEcbDecrypt(unsigned char *out, int32_t *out_len, const unsigned char *in, int32_t in_len,
                                    const unsigned char *key, int32_t key_bits) noexcept {
    return cx::sym::one_shot(Mode::kEcb, Direction::kDecrypt, out, out_len, in, in_len, key, key_bits, nullptr);
}

extern "C" int32_t CypAesCbcEncryptInit(EVP_CIPHER_CTX *ctx, const unsigned char *key, int32_t key_bits,
                                        const unsigned char *iv) noexcept {
    return cx::sym::init(ctx, Mode::kCbc, Direction::kEncrypt, key, key_bits, iv);
}

extern "C" int32_t CypAesCbcDecryptInit(EVP_CIPHER_CTX *ctx, const unsigned char *key, int32_t key_bits,
                                        const unsigned char *iv) noexcept {
    return cx::sym::init(ctx, Mode::kCbc, Direction::kDecrypt, key, key_bits, iv);
}

extern "C" int32_t CypAesEcbEncryptInit(EVP_CIPHER_CTX *ctx, const unsigned char *key, int32_t key_bits) noexcept {
    return cx::sym::init(ctx, Mode::kEcb, Direction::kEncrypt, key, key_bits, nullptr);
}

extern "C" int32_t CypAesEcbDecryptInit(EVP_CIPHER_CTX *ctx, const unsigned char *key, int32_t key_bits) noexcept {
    return cx::sym::init(ctx, Mode::kEcb, Direction::kDecrypt, key, key_bits, nullptr);
}

// The mode was fixed by Init; the Update exports of one direction and all four
// Final exports are the same operation under several names.
#define CX_DEFINE_AES_STEPS(NAME, DIRECTION)                                                           \
    extern "C" int32_t CypAes##NAME##Update(EVP_CIPHER_CTX *ctx, unsigned char *out, int32_t *out_len, \
                                            const unsigned char *in, int32_t in_len) noexcept {        \
        return cx::sym::update(ctx, DIRECTION, out, out_len, in, in_len);                              \
    }                                                                                                  \
    extern "C" int32_t CypAes##NAME##Final(EVP_CIPHER_CTX *ctx) noexcept { return cx::sym::final(ctx); }

// Each line makes two exports, here CypAesCbcEncryptUpdate and CypAesCbcEncryptFinal. An Update
// can write more than it was given: after 20 bytes, 16 are out and 4 are held, so 12 more bytes
// write another 16. Allow up to 15 bytes beyond in_len in out.
CX_DEFINE_AES_STEPS(CbcEncrypt, Direction::kEncrypt)
CX_DEFINE_AES_STEPS(CbcDecrypt, Direction::kDecrypt)
CX_DEFINE_AES_STEPS(EcbEncrypt, Direction::kEncrypt)
CX_DEFINE_AES_STEPS(EcbDecrypt, Direction::kDecrypt)
#undef CX_DEFINE_AES_STEPS

extern "C" EVP_CIPHER_CTX *CYP_EVP_CIPHER_CTX_new(void) noexcept { return EVP_CIPHER_CTX_new(); }

// Releases a context from CYP_EVP_CIPHER_CTX_new; OpenSSL clears the key material in it and
// ignores null.
extern "C" void CYP_EVP_CIPHER_CTX_free(EVP_CIPHER_CTX *ctx) noexcept { EVP_CIPHER_CTX_free(ctx); }

extern "C" int CYP_EVP_CIPHER_CTX_reset(EVP_CIPHER_CTX *ctx) noexcept { return EVP_CIPHER_CTX_reset(ctx); }

// Fills a schedule for CypAesEncryptBlock. The caller owns the memory, which holds key material
// until the caller clears it.
extern "C" int32_t CypAesEncryptSetKey(AES_KEY *key_schedule, const unsigned char *key,
                                       int32_t key_bits) noexcept {
    return cx::sym::set_key(AES_set_encrypt_key, key_schedule, key, key_bits);
}

// Decryption uses round keys in a different order and form, so a schedule made by
// CypAesEncryptSetKey does not work with CypAesDecryptBlock.
extern "C" int32_t CypAesDecryptSetKey(AES_KEY *key_schedule, const unsigned char *key,
                                       int32_t key_bits) noexcept {
    return cx::sym::set_key(AES_set_decrypt_key, key_schedule, key, key_bits);
}

// Handles exactly 16 bytes, with no length to check, so both buffers must be that large. The
// schedule is only read and can serve many blocks.
extern "C" int32_t CypAesEncryptBlock(const AES_KEY *key_schedule, unsigned char *out,
                                      const unsigned char *in) noexcept {
    if (key_schedule == nullptr || out == nullptr || in == nullptr) return cx::sym::kFail;
    // OpenSSL takes the input before the output, the reverse of this export. It returns nothing,
    // so kOk says only that no pointer was null.
    AES_encrypt(in, out, key_schedule);
    return cx::sym::kOk;
}

// Needs a schedule from CypAesDecryptSetKey; one that was never filled cannot be detected here.
extern "C" int32_t CypAesDecryptBlock(const AES_KEY *key_schedule, unsigned char *out,
                                      const unsigned char *in) noexcept {
    if (key_schedule == nullptr || out == nullptr || in == nullptr) return cx::sym::kFail;
    AES_decrypt(in, out, key_schedule);
    return cx::sym::kOk;
}
