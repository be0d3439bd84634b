// CypSha256 and CypAesCbcEncrypt beside what a user of OpenSSL 3 would write
// instead: EVP calls on an algorithm fetched once (EVP_sha256() and
// EVP_aes_256_cbc() are looked up in the provider store again on every
// initialisation), with a fresh context per call as the exports do.
#include <openssl/evp.h>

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
        benchmark::DoNotOptimize(
            CypSha256(md, &md_len, data.data(), static_cast<int32_t>(data.size())));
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
        benchmark::DoNotOptimize(
            EVP_Digest(data.data(), data.size(), md, &md_len, sha256(), nullptr));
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
        benchmark::DoNotOptimize(CypAesCbcEncrypt(out.data(), &out_len, in.data(),
                                                  static_cast<int32_t>(in.size()), kKey, 256, kIv));
        benchmark::ClobberMemory();
    }
    finish(state);
}

// A function of its own, like the export, so that a profile shows the two
// side by side.
__attribute__((noinline)) int evp_aes_256_cbc_once(unsigned char *out, int *out_len,
                                                   const unsigned char *in, int in_len) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return 0;
    int ok = EVP_EncryptInit_ex2(ctx, aes_256_cbc(), kKey, kIv, nullptr) &&
             EVP_CIPHER_CTX_set_padding(ctx, 0) &&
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

const bool kRegistered = [] {
    cx::bench::register_pair("CypSha256", cyp_sha256, "EVP_Digest(fetched sha256)",
                             evp_digest_sha256, kSizes);
    cx::bench::register_pair("CypAesCbcEncrypt", cyp_aes_cbc_encrypt,
                             "EVP_EncryptUpdate(fetched aes256cbc)", evp_aes_256_cbc, kSizes);
    return true;
}();

}  // namespace
