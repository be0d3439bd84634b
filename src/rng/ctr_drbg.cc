// CTR_DRBG of SP 800-90A over AES-256 with Block_Cipher_df, on a caller's state.
#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "rng/internal.h"
#include "rng/status.h"

namespace cx::rng {

AES_KEY g_df_key;
unsigned char g_df_chain[3][kCtrDrbgBlockLen];
AES_KEY g_zero_key;

namespace {

constexpr int32_t kBlock = kCtrDrbgBlockLen;

bool word_aligned(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 3u) == 0; }

void xor_block(unsigned char *dst, const unsigned char *src) {
    for (int32_t i = 0; i < kBlock; ++i) dst[i] ^= src[i];
}

// Word-wise XOR of a block whose source is 4-byte aligned; the loads are
// memcpy so the compiler may use plain aligned moves without aliasing issues.
void xor_block_words(unsigned char *dst, const unsigned char *src) {
    const auto *s = static_cast<const unsigned char *>(__builtin_assume_aligned(src, 4));
    for (int32_t i = 0; i < kBlock; i += 4) {
        uint32_t a, b;
        std::memcpy(&a, dst + i, 4);
        std::memcpy(&b, s + i, 4);
        a ^= b;
        std::memcpy(dst + i, &a, 4);
    }
}

void put_be32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Whole-word loads and stores: the counter blocks are written straight into
// the cipher's input.
uint64_t get_be64(const unsigned char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

void put_be64(unsigned char *p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

void bcc_encrypt(unsigned char chain[kBlock]) { CypAesEncryptBlock(&g_df_key, chain, chain); }

bool present(const unsigned char *data, int32_t len) { return data != nullptr && len > 0; }

constexpr int32_t kUpdateBlocks = kCtrDrbgSeedLen / kBlock;
// Counter blocks per cipher call: a 32-byte request and its update go in one
// call; larger requests take many per call from a bounded stack buffer.
constexpr int64_t kChunkBlocks = 64;

// buf = V+1, ..., V+n, (V + i) mod 2^128 with V big-endian; V advances by n.
// V is counted in two registers: adding to its bytes in memory and then
// reading the whole block stalls the processor on every block.
void fill_counters(unsigned char v[kBlock], unsigned char *buf, int64_t n) {
    uint64_t hi = get_be64(v), lo = get_be64(v + 8);
    for (int64_t i = 0; i < n; ++i) {
        if (++lo == 0) ++hi;
        put_be64(buf + i * kBlock, hi);
        put_be64(buf + i * kBlock + 8, lo);
    }
    put_be64(v, hi);
    put_be64(v + 8, lo);
}

// The end of an update from its three encrypted counter blocks: XOR the
// provided data, then the first 32 bytes are the new key and the rest V.
void take_update(ctr_drbg_state *state, unsigned char temp[kCtrDrbgSeedLen], const unsigned char *provided) {
    if (provided != nullptr)
        for (int32_t i = 0; i < kCtrDrbgSeedLen; i += kBlock) xor_block(temp + i, provided + i);
    state->key.set(temp, kCtrDrbgKeyBits);
    std::memcpy(state->v, temp + kCtrDrbgKeyLen, kBlock);
}

}  // namespace

int32_t ctr_drbg_init_tables() noexcept {
    unsigned char key[kCtrDrbgKeyLen] = {};
    if (CypAesEncryptSetKey(&g_zero_key, key, kCtrDrbgKeyBits) != 0) return kTablesFail;
    for (int32_t i = 0; i < kCtrDrbgKeyLen; ++i) key[i] = static_cast<unsigned char>(i);
    if (CypAesEncryptSetKey(&g_df_key, key, kCtrDrbgKeyBits) != 0) return kTablesFail;
    // BCC's first block is the IV alone (chain 0): E(K, IV_i) for each i.
    for (uint32_t i = 0; i < 3; ++i) {
        unsigned char iv[kBlock] = {};
        put_be32(iv, i);
        CypAesEncryptBlock(&g_df_key, g_df_chain[i], iv);
    }
    return 0;
}

void bcc_update(bcc_context *ctx, const unsigned char *data, int32_t len,
                unsigned char chain[kCtrDrbgBlockLen]) noexcept {
    if (data == nullptr || len < 1) return;
    if (ctx->buffered > 0) {
        int32_t t = std::min(len, kBlock - ctx->buffered);
        std::memcpy(ctx->block + ctx->buffered, data, static_cast<size_t>(t));
        if (ctx->buffered + t < kBlock) {
            ctx->buffered += t;
            return;
        }
        xor_block(chain, ctx->block);
        bcc_encrypt(chain);
        data += t;
        len -= t;
        ctx->buffered = 0;
    }
    if (word_aligned(data)) {
        for (; len >= kBlock; data += kBlock, len -= kBlock) {
            xor_block_words(chain, data);
            bcc_encrypt(chain);
        }
    } else {
        for (; len >= kBlock; data += kBlock, len -= kBlock) {
            std::memcpy(ctx->block, data, kBlock);
            xor_block(chain, ctx->block);
            bcc_encrypt(chain);
        }
    }
    std::memcpy(ctx->block, data, static_cast<size_t>(len));
    ctx->buffered = len;
}

int32_t ctr_drbg_df(const unsigned char *const *inputs, const int32_t *lens, int32_t count, unsigned char *out,
                    int32_t out_len) noexcept {
    // SP 800-90A 10.3.2
    if (out_len < 1 || out_len > kCtrDrbgDfMaxLen) return kDrbgFail;
    uint32_t total_len = 0;
    for (int32_t j = 0; j < count; ++j) total_len += static_cast<uint32_t>(lens[j]);

    static constexpr unsigned char kPadStart = 0x80;
    unsigned char temp[kCtrDrbgSeedLen];
    bcc_context ctx;
    for (int32_t i = 0; i < 3; ++i) {
        unsigned char *chain = temp + kBlock * i;
        std::memcpy(chain, g_df_chain[i], kBlock);
        ctx.buffered = 8;
        put_be32(ctx.block, total_len);
        put_be32(ctx.block + 4, static_cast<uint32_t>(out_len));
        for (int32_t j = 0; j < count; ++j) bcc_update(&ctx, inputs[j], lens[j], chain);
        bcc_update(&ctx, &kPadStart, 1, chain);
        if (ctx.buffered != 0) {
            std::memset(ctx.block + ctx.buffered, 0, static_cast<size_t>(kBlock - ctx.buffered));
            xor_block(chain, ctx.block);
            bcc_encrypt(chain);
        }
    }

    AES_KEY k2;
    CypAesEncryptSetKey(&k2, temp, kCtrDrbgKeyBits);
    unsigned char *x = temp + kCtrDrbgKeyLen;
    unsigned char result[kCtrDrbgDfMaxLen];
    int32_t produced = 0;
    for (; produced < out_len; produced += kBlock) {
        CypAesEncryptBlock(&k2, x, x);
        std::memcpy(result + produced, x, kBlock);
    }
    std::memcpy(out, result, static_cast<size_t>(out_len));

    OPENSSL_cleanse(temp, sizeof temp);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    OPENSSL_cleanse(&k2, sizeof k2);
    OPENSSL_cleanse(result, sizeof result);
    return kDrbgOk;
}

int32_t ctr_drbg_update(ctr_drbg_state *state, const unsigned char *provided) noexcept {
    // SP 800-90A 10.2.1.2
    unsigned char temp[kCtrDrbgSeedLen];
    fill_counters(state->v, temp, kUpdateBlocks);
    state->key.encrypt(temp, temp, kUpdateBlocks);
    take_update(state, temp, provided);
    OPENSSL_cleanse(temp, sizeof temp);
    return 0;
}

int32_t ctr_drbg_instantiate(ctr_drbg_state *state, const unsigned char *entropy, int32_t entropy_len,
                             const unsigned char *nonce, int32_t nonce_len, const unsigned char *personalization,
                             int32_t personalization_len) noexcept {
    // SP 800-90A 10.2.1.3.2
    const unsigned char *inputs[] = {entropy, nonce, personalization};
    const int32_t lens[] = {entropy_len, nonce_len, personalization_len};
    const int32_t count = present(personalization, personalization_len) ? 3 : 2;
    unsigned char seed[kCtrDrbgSeedLen];
    int32_t status = ctr_drbg_df(inputs, lens, count, seed, kCtrDrbgSeedLen);
    if (status != kDrbgOk) return status;
    // Set up on the state's own cipher context: that costs what copying the
    // zero key's schedule would.
    static constexpr unsigned char kZeroKey[kCtrDrbgKeyLen] = {};
    state->key.set(kZeroKey, kCtrDrbgKeyBits);
    std::memset(state->v, 0, sizeof state->v);
    ctr_drbg_update(state, seed);
    state->reseed_counter = 1;
    OPENSSL_cleanse(seed, sizeof seed);
    return kDrbgOk;
}

int32_t ctr_drbg_reseed(ctr_drbg_state *state, const unsigned char *entropy, int32_t entropy_len,
                        const unsigned char *additional, int32_t additional_len) noexcept {
    // SP 800-90A 10.2.1.4.2
    const unsigned char *inputs[] = {entropy, additional};
    const int32_t lens[] = {entropy_len, additional_len};
    const int32_t count = present(additional, additional_len) ? 2 : 1;
    unsigned char seed[kCtrDrbgSeedLen];
    int32_t status = ctr_drbg_df(inputs, lens, count, seed, kCtrDrbgSeedLen);
    if (status != kDrbgOk) return status;
    ctr_drbg_update(state, seed);
    state->reseed_counter = 1;
    OPENSSL_cleanse(seed, sizeof seed);
    return kDrbgOk;
}

int32_t ctr_drbg_generate(ctr_drbg_state *state, unsigned char *out, int32_t out_len,
                          const unsigned char *additional, int32_t additional_len) noexcept {
    // SP 800-90A 10.2.1.5.2
    if (out_len < 1 || state->reseed_counter >= kCtrDrbgReseedInterval) return kDrbgFail;
    unsigned char derived[kCtrDrbgSeedLen];
    const unsigned char *provided = nullptr;
    if (present(additional, additional_len)) {
        const unsigned char *inputs[] = {additional};
        const int32_t lens[] = {additional_len};
        ctr_drbg_df(inputs, lens, 1, derived, kCtrDrbgSeedLen);
        ctr_drbg_update(state, derived);
        provided = derived;
    }

    // The output blocks and the three of the update run under the same key,
    // so they are encrypted together: one cipher call for a 32-byte request.
    const int64_t out_blocks = (static_cast<int64_t>(out_len) + kBlock - 1) / kBlock;
    const int64_t total_blocks = out_blocks + kUpdateBlocks;
    unsigned char buf[kChunkBlocks * kBlock];
    unsigned char temp[kCtrDrbgSeedLen];
    int64_t remaining = out_len;
    for (int64_t done = 0; done < total_blocks;) {
        const int64_t n = std::min(total_blocks - done, kChunkBlocks);
        fill_counters(state->v, buf, n);
        state->key.encrypt(buf, buf, static_cast<size_t>(n));
        // Bytes of a last partial output block are discarded.
        const int64_t to_out = std::min(remaining, n * kBlock);
        std::memcpy(out, buf, static_cast<size_t>(to_out));
        out += to_out;
        remaining -= to_out;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t index = done + i - out_blocks;
            if (index >= 0) std::memcpy(temp + index * kBlock, buf + i * kBlock, kBlock);
        }
        done += n;
    }

    take_update(state, temp, provided);
    ++state->reseed_counter;
    OPENSSL_cleanse(buf, static_cast<size_t>(std::min(total_blocks, kChunkBlocks) * kBlock));
    OPENSSL_cleanse(temp, sizeof temp);
    if (provided != nullptr) OPENSSL_cleanse(derived, sizeof derived);
    return kDrbgOk;
}

}  // namespace cx::rng
