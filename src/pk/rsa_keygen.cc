// RSA key generation under the FIPS rules: short keys are reported, and every
// key made while the FIPS setting is on must pass a pairwise test.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <atomic>
#include <cstring>

#include "cxcrypt.h"
#include "frame/internal.h"
#include "ossl/internal.h"
#include "pk/internal.h"
#include "settings/internal.h"

namespace cx {
namespace {

constexpr int32_t kMinFipsBits = 1024;

// Fixed test data; only their lengths and their staying the same matter.
constexpr std::array<unsigned char, 273> make_sign_message() {
    std::array<unsigned char, 273> m{};
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<unsigned char>(i * 151 + 29);
    return m;
}
constexpr std::array<unsigned char, 273> kSignMessage = make_sign_message();
constexpr unsigned char kWrapPlain[20] = {0x3c, 0x91, 0x5e, 0x07, 0xd2, 0x68, 0xab, 0x14, 0xf9, 0x40,
                                          0x86, 0x2f, 0xc5, 0x7b, 0x13, 0xea, 0x5d, 0xb0, 0x24, 0x9f};

// Set once the first large key has started the OpenSSL bring-up, failed or
// not; never reset. Two first callers at once may both run it, which the
// bring-up tolerates.
std::atomic<int32_t> g_bringup_done{0};

void (*g_keygen_hook)(RSA *) = nullptr;
int32_t (*g_bringup)() = nullptr;

// RSA_generate_key's old-style callback, calling the caller's new-style one
// with the argument pointer in place of a BN_GENCB and ignoring its result.
struct OldStyleCallback {
    RsaGenCallback callback;
    void *arg;
};

extern "C" {
static void old_style_callback(int a, int b, void *arg) {
    auto *old = static_cast<OldStyleCallback *>(arg);
    old->callback(a, b, static_cast<BN_GENCB *>(old->arg));
}
}  // extern "C"

// Signs the message with the key and verifies the signature with the key's
// public part re-read from its PEM form.
bool sign_verify(RSA *key) {
    EVP_PKEY *verify_pkey = EVP_PKEY_new();
    BIO *bio = BIO_new(BIO_s_mem());
    EVP_PKEY *sign_pkey = nullptr;
    RSA *public_copy = nullptr;
    unsigned char *sig = nullptr;
    size_t sig_len = 0;
    bool passed = false;

    if (key != nullptr && verify_pkey != nullptr && bio != nullptr) {
        sign_pkey = EVP_PKEY_new();
        if (sign_pkey != nullptr) EVP_PKEY_set1_RSA(sign_pkey, key);
        if (EVP_MD_CTX *ctx = EVP_MD_CTX_new(); ctx != nullptr) {
            // The length query answers with the key's own signature size.
            if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, sign_pkey) > 0 &&
                EVP_DigestSignUpdate(ctx, kSignMessage.data(), kSignMessage.size()) > 0 &&
                EVP_DigestSignFinal(ctx, nullptr, &sig_len) > 0 &&
                (sig = static_cast<unsigned char *>(OPENSSL_zalloc(sig_len))) != nullptr) {
                EVP_DigestSignFinal(ctx, sig, &sig_len);
            }
            EVP_MD_CTX_free(ctx);
        }

        PEM_write_bio_RSA_PUBKEY(bio, key);
        public_copy = PEM_read_bio_RSA_PUBKEY(bio, nullptr, nullptr, nullptr);
        if (public_copy != nullptr) EVP_PKEY_set1_RSA(verify_pkey, public_copy);

        if (EVP_MD_CTX *ctx = EVP_MD_CTX_new(); ctx != nullptr) {
            passed = sig != nullptr &&
                     EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, verify_pkey) > 0 &&
                     EVP_DigestVerifyUpdate(ctx, kSignMessage.data(), kSignMessage.size()) > 0 &&
                     EVP_DigestVerifyFinal(ctx, sig, sig_len) == 1;
            EVP_MD_CTX_free(ctx);
        }
    }

    OPENSSL_free(sig);
    RSA_free(public_copy);
    EVP_PKEY_free(sign_pkey);
    EVP_PKEY_free(verify_pkey);
    BIO_free(bio);
    return passed;
}

// Encrypts the plaintext with the public key and recovers it with the private
// one. Prints the first check that fails.
bool wrap_unwrap(RSA *key) {
    if (key == nullptr) {
        DebugPrint("empty key pair\n");
        return false;
    }
    const int size = RSA_size(key);
    auto *cipher = static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(size)));
    if (cipher == nullptr) {
        DebugPrint("Can't allocate memory for cipher\n");
        return false;
    }
    auto *result = static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(size)));
    if (result == nullptr) {
        DebugPrint("Can't allocate memory for result plain\n");
        OPENSSL_free(cipher);
        return false;
    }

    const char *failure = nullptr;
    if (RSA_public_encrypt(sizeof kWrapPlain, kWrapPlain, cipher, key, RSA_PKCS1_PADDING) != size)
        failure = "Error applying public key to plain\n";
    else if (std::memcmp(cipher, kWrapPlain, sizeof kWrapPlain) == 0)
        failure = "Cipher is the same as plain\n";
    else if (RSA_private_decrypt(size, cipher, result, key, RSA_PKCS1_PADDING) != sizeof kWrapPlain)
        failure = "Error recovering plain from cipher\n";
    else if (std::memcmp(result, kWrapPlain, sizeof kWrapPlain) != 0)
        failure = "Result plain mismatches original plain\n";
    if (failure != nullptr) DebugPrint("%s", failure);

    OPENSSL_free(result);
    OPENSSL_free(cipher);
    return failure == nullptr;
}

RSA *generate_short_key(int32_t bits, uint32_t e, RsaGenCallback callback, void *cb_arg) {
    if (FipsRegIsEnabled()) FipsReportError("FIPS Error: Trying to create RSA key < 1024 bits.");
    OldStyleCallback old{callback, cb_arg};
    return RSA_generate_key(bits, e, callback != nullptr ? old_style_callback : nullptr, &old);
}

}  // namespace

int RsaPairwiseTest(RSA *key) noexcept {
    if (!sign_verify(key)) {
        DebugPrint("RSA sign-verify failed\n");
        return 0;
    }
    if (!wrap_unwrap(key)) {
        DebugPrint("RSA wrap-unwrap test failed\n");
        return 0;
    }
    return 1;
}

RSA *RsaGenerateKey(int32_t bits, uint32_t e, RsaGenCallback callback, void *cb_arg) noexcept {
    if (bits < kMinFipsBits) return generate_short_key(bits, e, callback, cb_arg);

    if (g_bringup_done.load(std::memory_order_relaxed) == 0) {
        int32_t status = g_bringup != nullptr ? g_bringup() : CryptdInitOpenSsl();
        if (status != 0 && FipsRegIsEnabled()) FipsReportError("FIPS Error: failed to initialize RNG engine.");
        g_bringup_done.store(1, std::memory_order_relaxed);
    }

    BN_GENCB *gencb = nullptr;
    RSA *key = nullptr;
    BIGNUM *exponent = nullptr;
    if (callback != nullptr) {
        if ((gencb = BN_GENCB_new()) == nullptr) return nullptr;
        BN_GENCB_set(gencb, callback, cb_arg);
    }
    if ((key = RSA_new()) == nullptr || (exponent = BN_new()) == nullptr || BN_set_word(exponent, e) != 1 ||
        RSA_generate_key_ex(key, bits, exponent, gencb) == 0) {
        BN_GENCB_free(gencb);
        RSA_free(key);
        BN_free(exponent);
        return nullptr;
    }

    if (g_keygen_hook != nullptr) g_keygen_hook(key);
    if (FipsRegIsEnabled() && RsaPairwiseTest(key) == 0) FipsReportError("FIPS Error: RSA self-test failed.");

    BN_GENCB_free(gencb);
    BN_free(exponent);
    return key;
}

void set_rsa_keygen_hook_for_testing(void (*hook)(RSA *key)) noexcept { g_keygen_hook = hook; }

void set_openssl_bringup_for_testing(int32_t (*bringup)()) noexcept { g_bringup = bringup; }

}  // namespace cx

extern "C" RSA *CypRsaGenerateKey(int32_t bits, uint32_t e, int (*callback)(int, int, BN_GENCB *)) noexcept {
    return cx::RsaGenerateKey(bits, e, callback, nullptr);
}
