// Whole-block AES encryption on OpenSSL's EVP interface for the generators.
#include "rng/aes_ecb.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "cxcrypt.h"

namespace cx::rng {
namespace {

std::atomic<bool> g_force_low_level{false};

// libcrypto's own AES-ECB of the EVP interface, on a copy of its built-in
// descriptor: a context of such a copy re-keys by calling the key set-up
// that EVP_aes_*_ecb() use (AES-NI where the processor has it) with no
// provider in between, so a re-key costs the key expansion and no parameter
// look-ups. Nothing here depends on the providers or default properties of
// any library context. Made at first use and kept.
const EVP_CIPHER *dup_builtin(const EVP_CIPHER *builtin) noexcept {
    ERR_set_mark();
    EVP_CIPHER *copy = EVP_CIPHER_meth_dup(builtin);
    ERR_pop_to_mark();
    return copy;
}

const EVP_CIPHER *cipher_for(int32_t bits) noexcept {
    static const EVP_CIPHER *const aes128 = dup_builtin(EVP_aes_128_ecb());
    static const EVP_CIPHER *const aes256 = dup_builtin(EVP_aes_256_ecb());
    return bits == 128 ? aes128 : aes256;
}

size_t key_len(int32_t bits) { return static_cast<size_t>(bits) / 8; }

}  // namespace

aes_ecb_key::aes_ecb_key(const aes_ecb_key &other) noexcept : bits_(other.bits_) {
    std::memcpy(raw_, other.raw_, sizeof raw_);
}

aes_ecb_key &aes_ecb_key::operator=(const aes_ecb_key &other) noexcept {
    if (this == &other) return *this;
    if (other.bits_ == 0) {
        release();
        return *this;
    }
    set(other.raw_, other.bits_);
    return *this;
}

void aes_ecb_key::set(const unsigned char *key, int32_t bits) noexcept {
    if (bits != bits_) drop_context();
    bits_ = bits;
    std::memset(raw_, 0, sizeof raw_);
    std::memcpy(raw_, key, key_len(bits));
    evp_failed_ = false;
    schedule_ready_ = false;
    // Only the key expansion: cipher and direction stay.
    if (ctx_ != nullptr && EVP_CipherInit_ex(ctx_, nullptr, nullptr, raw_, nullptr, -1) != 1) drop_context();
}

bool aes_ecb_key::holds(const unsigned char *key, int32_t bits) const noexcept {
    return bits == bits_ && std::memcmp(raw_, key, key_len(bits)) == 0;
}

void aes_ecb_key::encrypt(unsigned char *out, const unsigned char *in, size_t blocks) noexcept {
    if (ctx_ == nullptr && !evp_failed_ && !g_force_low_level.load(std::memory_order_relaxed)) {
        if (const EVP_CIPHER *cipher = cipher_for(bits_)) {
            ctx_ = EVP_CIPHER_CTX_new();
            // Padding stays on: it only acts in a final step, which never runs
            // here.
            ERR_set_mark();
            if (ctx_ != nullptr && EVP_CipherInit_ex(ctx_, cipher, nullptr, raw_, nullptr, 1) != 1) drop_context();
            ERR_pop_to_mark();
        }
    }
    if (ctx_ != nullptr) {
        // Few blocks per call in this library; the loop only keeps each
        // update within OpenSSL's int lengths.
        constexpr size_t kMaxBlocks = (INT_MAX / 2) / kAesBlockLen;
        size_t done = 0;
        while (done < blocks) {
            const size_t n = std::min(blocks - done, kMaxBlocks);
            const int len = static_cast<int>(n * kAesBlockLen);
            int written = 0;
            if (EVP_EncryptUpdate(ctx_, out + done * kAesBlockLen, &written, in + done * kAesBlockLen, len) != 1 ||
                written != len)
                break;
            done += n;
        }
        if (done == blocks) return;
        // Not expected with a valid context; the low-level functions give
        // the same bytes for the rest, so no caller sees a failure.
        drop_context();
        evp_failed_ = true;
        out += done * kAesBlockLen;
        in += done * kAesBlockLen;
        blocks -= done;
    }
    encrypt_low_level(out, in, blocks);
}

void aes_ecb_key::encrypt_low_level(unsigned char *out, const unsigned char *in, size_t blocks) noexcept {
    if (!schedule_ready_) {
        CypAesEncryptSetKey(&schedule_, raw_, bits_);
        schedule_ready_ = true;
    }
    for (size_t i = 0; i < blocks; ++i)
        CypAesEncryptBlock(&schedule_, out + i * kAesBlockLen, in + i * kAesBlockLen);
}

void aes_ecb_key::drop_context() noexcept {
    // Freeing the context wipes its key schedule.
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
}

void aes_ecb_key::release() noexcept {
    drop_context();
    OPENSSL_cleanse(raw_, sizeof raw_);
    OPENSSL_cleanse(&schedule_, sizeof schedule_);
    bits_ = 0;
    evp_failed_ = false;
    schedule_ready_ = false;
}

const EVP_CIPHER *aes_ecb_cipher_for_testing(int32_t bits) noexcept { return cipher_for(bits); }

void aes_ecb_low_level_only(bool on) noexcept { g_force_low_level.store(on, std::memory_order_relaxed); }

void aes_ecb_force_low_level_for_testing(bool on) noexcept { aes_ecb_low_level_only(on); }

}  // namespace cx::rng
