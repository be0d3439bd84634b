// AES encryption of whole blocks for the library's generators: a reused
// OpenSSL cipher context of libcrypto's built-in AES (AES-NI where the
// processor has it), with the low-level AES functions when no such context
// can be had.
#pragma once

#include <openssl/aes.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

namespace cx::rng {

inline constexpr size_t kAesBlockLen = 16;

// One AES encryption key, 128 or 256 bits. Both ways give the same bytes.
// The context is a cache of the key: a copy starts without one and sets up
// its own at first use, so copies never share (or free) each other's.
// Destruction and release() free it and wipe the key. Not thread-safe: the
// owner serialises.
class aes_ecb_key {
public:
    constexpr aes_ecb_key() noexcept = default;
    aes_ecb_key(const aes_ecb_key &other) noexcept;
    aes_ecb_key &operator=(const aes_ecb_key &other) noexcept;
    ~aes_ecb_key() { release(); }

    // bits is 128 or 256; key holds bits / 8 bytes.
    void set(const unsigned char *key, int32_t bits) noexcept;
    // True when set() with these arguments would change nothing.
    bool holds(const unsigned char *key, int32_t bits) const noexcept;
    const unsigned char *raw() const noexcept { return raw_; }
    // out = E(in) for blocks whole blocks; out may be in. Needs a key.
    void encrypt(unsigned char *out, const unsigned char *in, size_t blocks) noexcept;
    // Whether encryptions run on the cipher context (known after the first
    // one).
    bool on_evp_path() const noexcept { return ctx_ != nullptr; }
    void release() noexcept;

private:
    void drop_context() noexcept;
    void encrypt_low_level(unsigned char *out, const unsigned char *in, size_t blocks) noexcept;

    EVP_CIPHER_CTX *ctx_ = nullptr;  // keyed with raw_ when not null
    bool evp_failed_ = false;        // an update failed: low-level until the next set()
    bool schedule_ready_ = false;    // schedule_ is raw_ expanded
    int32_t bits_ = 0;               // 0: no key yet
    unsigned char raw_[32] = {};
    AES_KEY schedule_{};
};

// While on, keys encrypt with the low-level functions and make no cipher
// context (the next encryption after it is off makes one): for the
// load-time set-up, where a context's first initialisation would start
// OpenSSL's configuration in every host. The same bytes either way.
void aes_ecb_low_level_only(bool on) noexcept;

// Test seams. The cipher a key of these bits is set up with (null: none).
const EVP_CIPHER *aes_ecb_cipher_for_testing(int32_t bits) noexcept;
// With true, keys that make their context afterwards take the low-level
// path, as when no cipher context can be had.
void aes_ecb_force_low_level_for_testing(bool on) noexcept;

}  // namespace cx::rng
