// CypSha256, CypAesCbcEncrypt and CypHmacSha256 beside what a user of
// OpenSSL 3 would write instead: EVP calls on an algorithm fetched once
// (EVP_sha256() and EVP_aes_256_cbc() are looked up in the provider store
// again on every initialisation, HMAC() looks up the MAC and its digest by
// name on every call), with a fresh context per call as the exports do.
// HMAC() itself is measured too, for scale.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <initializer_list>
#include <vector>

#include "compare.h"
#include "cxcrypt.h"

namespace {

const std::initializer_list<int64_t> kSizes = {64, 1024, 64 * 1024};

std::vector<unsigned char> input(benchmark::State &state) {
    return std::vector<unsigned char>(static_cast<size_t>(state.range(0)), 0x5a);
}

void finish(benchmark::State &state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void cyp_sha256(benchmark::State &state) {
    const std::vector<unsigned char> data = input(state);
    unsigned char md[32];
    uint32_t md_len = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CypSha256(md, &md_len, data.data(), static_cast<int32_t>(data.size())));
        benchmark::ClobberMemory();
    }
    finish(state);
}

// Fetched once per process, as a user keeps them.
const EVP_MD *sha256() {
    static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

const EVP_CIPHER *aes_256_cbc() {
    static EVP_CIPHER *const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

void evp_digest_sha256(benchmark::State &state) {
    const std::vector<unsigned char> data = input(state);
    unsigned char md[32];
    unsigned int md_len = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_Digest(data.data(), data.size(), md, &md_len, sha256(), nullptr));
        benchmark::ClobberMemory();
    }
    finish(state);
}

constexpr unsigned char kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe};
constexpr unsigned char kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};

void cyp_aes_cbc_encrypt(benchmark::State &state) {
    const std::vector<unsigned char> in = input(state);
    std::vector<unsigned char> out(in.size());
    int32_t out_len = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            CypAesCbcEncrypt(out.data(), &out_len, in.data(), static_cast<int32_t>(in.size()), kKey, 256, kIv));
        benchmark::ClobberMemory();
    }
    finish(state);
}

// A function of its own, like the export, so that a profile shows the two
// side by side.
__attribute__((noinline)) int evp_aes_256_cbc_once(unsigned char *out, int *out_len, const unsigned char *in,
                                                   int in_len) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return 0;
    int ok = EVP_EncryptInit_ex2(ctx, aes_256_cbc(), kKey, kIv, nullptr) && EVP_CIPHER_CTX_set_padding(ctx, 0) &&
             EVP_EncryptUpdate(ctx, out, out_len, in, in_len);
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

void evp_aes_256_cbc(benchmark::State &state) {
    const std::vector<unsigned char> in = input(state);
    std::vector<unsigned char> out(in.size());
    int out_len = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            evp_aes_256_cbc_once(out.data(), &out_len, in.data(), static_cast<int>(in.size())));
        benchmark::ClobberMemory();
    }
    finish(state);
}

constexpr unsigned char kMacKey[32] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};

void cyp_hmac_sha256(benchmark::State &state) {
    const std::vector<unsigned char> data = input(state);
    unsigned char mac[32];
    uint32_t mac_len = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CypHmacSha256(mac, &mac_len, data.data(), data.size(), kMacKey, 32));
        benchmark::ClobberMemory();
    }
    finish(state);
}

const EVP_MAC *hmac() {
    static EVP_MAC *const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// OpenSSL's own way with a MAC fetched once: a fresh context, the digest
// named in the parameters of its initialisation. There is no way to hand
// the provider a digest fetched beforehand.
__attribute__((noinline)) int evp_mac_sha256_once(unsigned char *out, size_t *out_len, const unsigned char *in,
                                                  size_t in_len) {
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(const_cast<EVP_MAC *>(hmac()));
    if (ctx == nullptr) return 0;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                                  const_cast<char *>("SHA256"), 0),
                                 OSSL_PARAM_construct_end()};
    int ok = EVP_MAC_init(ctx, kMacKey, sizeof kMacKey, params) && EVP_MAC_update(ctx, in, in_len) &&
             EVP_MAC_final(ctx, out, out_len, 32);
    EVP_MAC_CTX_free(ctx);
    return ok;
}

void evp_mac_sha256(benchmark::State &state) {
    const std::vector<unsigned char> data = input(state);
    unsigned char mac[32];
    size_t mac_len = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(evp_mac_sha256_once(mac, &mac_len, data.data(), data.size()));
        benchmark::ClobberMemory();
    }
    finish(state);
}

void hmac_sha256(benchmark::State &state) {
    const std::vector<unsigned char> data = input(state);
    unsigned char mac[32];
    unsigned int mac_len = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(HMAC(EVP_sha256(), kMacKey, 32, data.data(), data.size(), mac, &mac_len));
        benchmark::ClobberMemory();
    }
    finish(state);
}

const bool kRegistered = [] {
    cx::bench::register_pair("CypSha256", cyp_sha256, "EVP_Digest(fetched sha256)", evp_digest_sha256, kSizes);
    cx::bench::register_pair("CypAesCbcEncrypt", cyp_aes_cbc_encrypt, "EVP_EncryptUpdate(fetched aes256cbc)",
                             evp_aes_256_cbc, kSizes);
    cx::bench::register_pair("CypHmacSha256", cyp_hmac_sha256, "EVP_MAC(fetched hmac)", evp_mac_sha256,
                             {64, 1024});
    benchmark::RegisterBenchmark("HMAC(sha256)", hmac_sha256)->Arg(64)->Arg(1024);
    return true;
}();

}  // namespace
