// Whole-block AES encryption on OpenSSL's provider path for the generators.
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

// From the default library context with its default properties, where the
// generators' other OpenSSL calls run. A failed fetch must not leave errors
// in the caller's queue.
const EVP_CIPHER *fetch(const char *name) noexcept {
    ERR_set_mark();
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    ERR_pop_to_mark();
    return cipher;
}

// Set by the test seam only.
std::atomic<bool> g_refetched{false};
const EVP_CIPHER *g_refetched_128 = nullptr;
const EVP_CIPHER *g_refetched_256 = nullptr;

// Fetched once per process (the first use is at load) and kept: the cipher
// holds its provider, so a later change of providers or default properties
// (the FIPS bring-up) neither breaks nor changes the generators.
const EVP_CIPHER *cipher_for(int32_t bits) noexcept {
    if (g_refetched.load(std::memory_order_acquire))
        return bits == 128 ? g_refetched_128 : g_refetched_256;
    static const EVP_CIPHER *const aes128 = fetch("AES-128-ECB");
    static const EVP_CIPHER *const aes256 = fetch("AES-256-ECB");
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
    provider_failed_ = false;
    schedule_ready_ = false;
    // Re-keying the same context is the cheap part of the provider path.
    if (ctx_ != nullptr && EVP_EncryptInit_ex2(ctx_, nullptr, raw_, nullptr, nullptr) != 1)
        drop_context();
}

bool aes_ecb_key::holds(const unsigned char *key, int32_t bits) const noexcept {
    return bits == bits_ && std::memcmp(raw_, key, key_len(bits)) == 0;
}

void aes_ecb_key::encrypt(unsigned char *out, const unsigned char *in, size_t blocks) noexcept {
    if (ctx_ == nullptr && !provider_failed_ && !g_force_low_level.load(std::memory_order_relaxed)) {
        if (const EVP_CIPHER *cipher = cipher_for(bits_)) {
            ctx_ = EVP_CIPHER_CTX_new();
            // Padding stays on: it only acts in a final step, which never runs
            // here, and switching it off would cost a parameter round trip on
            // every re-key.
            ERR_set_mark();
            if (ctx_ != nullptr && EVP_EncryptInit_ex2(ctx_, cipher, raw_, nullptr, nullptr) != 1)
                drop_context();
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
            if (EVP_EncryptUpdate(ctx_, out + done * kAesBlockLen, &written,
                                  in + done * kAesBlockLen, len) != 1 ||
                written != len)
                break;
            done += n;
        }
        if (done == blocks) return;
        // Not expected with a valid context; the low-level functions give
        // the same bytes for the rest, so no caller sees a failure.
        drop_context();
        provider_failed_ = true;
        out += done * kAesBlockLen;
        in += done * kAesBlockLen;
        blocks -= done;
    }
    encrypt_low_level(out, in, blocks);
}

void aes_ecb_key::encrypt_low_level(unsigned char *out, const unsigned char *in,
                                    size_t blocks) noexcept {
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
    provider_failed_ = false;
    schedule_ready_ = false;
}

const EVP_CIPHER *aes_ecb_cipher_for_testing(int32_t bits) noexcept { return cipher_for(bits); }

void aes_ecb_refetch_for_testing() noexcept {
    g_refetched_128 = fetch("AES-128-ECB");
    g_refetched_256 = fetch("AES-256-ECB");
    g_refetched.store(true, std::memory_order_release);
}

void aes_ecb_force_low_level_for_testing(bool on) noexcept {
    g_force_low_level.store(on, std::memory_order_relaxed);
}

}  // namespace cx::rng
