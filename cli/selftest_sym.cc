// Known-answer smoke tests of the digests, AES, HMAC, PBKDF2 and RSA
// signatures, through the library's exports. Values: FIPS 180-4 and FIPS 202
// examples, FIPS 197 appendix C, NIST SP 800-38A F.2.1 and F.1.5, RFC 4231
// case 2, RFC 2202 case 1, RFC 6070 case 2.
#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "commands.h"
#include "cxcrypt.h"
#include "io.h"

// The signature test builds its key with OpenSSL's RSA object, the type the
// library's RSA exports take.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace cx::cli {
namespace {

// Compares text, so length and letter case count as well: 20 bytes match only a string of 40
// digits, in the case to_hex writes.
bool equals_hex(const unsigned char *data, size_t len, const char *hex) { return to_hex(data, len) == hex; }

using one_shot_fn = unsigned char *(*)(unsigned char *, uint32_t *, const void *, int32_t);

// Makes a test that hashes "abc" with fn. The closure copies the two pointers, not the digits, so
// expected_hex must outlive the test, as a string literal does.
self_test digest_test(const char *name, one_shot_fn fn, const char *expected_hex) {
    return {name, [fn, expected_hex] {
                unsigned char md[64];
                uint32_t md_len = 0;
                // The function must return the buffer it was given. md_len starts at 0, so a
                // function that sets no length is compared as an empty string and fails.
                return fn(md, &md_len, "abc", 3) == md && equals_hex(md, md_len, expected_hex);
            }};
}

bool aes_block_test() {
    byte_vector key = *parse_hex("000102030405060708090a0b0c0d0e0f");
    byte_vector pt = *parse_hex("00112233445566778899aabbccddeeff");
    AES_KEY ks;
    unsigned char ct[16], back[16];
    if (CypAesEncryptSetKey(&ks, key.data(), 128) != 0) return false;
    CypAesEncryptBlock(&ks, ct, pt.data());
    // Encryption has to be finished by now: the same ks is filled again, with the decryption
    // schedule.
    if (CypAesDecryptSetKey(&ks, key.data(), 128) != 0) return false;
    CypAesDecryptBlock(&ks, back, ct);
    return equals_hex(ct, 16, "69c4e0d86a7b0430d8cdb78070b4c55a") && std::memcmp(back, pt.data(), 16) == 0;
}

// Two blocks are used so that the second depends on the first one's ciphertext, which a single
// block would not show. n must be 32, the input's length, so an added padding block fails the
// test.
bool aes_cbc_test() {
    byte_vector key = *parse_hex("2b7e151628aed2a6abf7158809cf4f3c");
    byte_vector iv = *parse_hex("000102030405060708090a0b0c0d0e0f");
    byte_vector pt = *parse_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    unsigned char ct[32], back[32];
    int32_t n = 0, m = 0;
    // The same iv buffer serves both directions: had encryption changed it, the first block would
    // not decrypt to the plaintext.
    return CypAesCbcEncrypt(ct, &n, pt.data(), 32, key.data(), 128, iv.data()) == 0 && n == 32 &&
           equals_hex(ct, 32, "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2") &&
           CypAesCbcDecrypt(back, &m, ct, 32, key.data(), 128, iv.data()) == 0 && m == 32 &&
           std::memcmp(back, pt.data(), 32) == 0;
}

bool aes_ecb_test() {
    byte_vector key = *parse_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    byte_vector pt = *parse_hex("6bc1bee22e409f96e93d7e117393172a");
    unsigned char ct[16];
    int32_t n = 0;
    return CypAesEcbEncrypt(ct, &n, pt.data(), 16, key.data(), 256) == 0 && n == 16 &&
           equals_hex(ct, 16, "f3eed1bdb5d2a03c064b5a7e3db181f8");
}

bool hmac_sha256_test() {
    const char *data = "what do ya want for nothing?";
    unsigned char mac[32];
    uint32_t len = 0;
    // The message comes before the key, each with its length; the key is the 4 letters without
    // their ending zero. The returned pointer must be mac itself.
    return CypHmacSha256(mac, &len, reinterpret_cast<const unsigned char *>(data), std::strlen(data), "Jefe", 4) ==
               mac &&
           equals_hex(mac, len, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

bool hmac_sha1_test() {
    // Parentheses matter: this is 20 bytes of 0x0b, while braces would make a vector of the two
    // bytes 20 and 0x0b.
    byte_vector key(20, 0x0b);
    unsigned char mac[20];
    uint32_t len = 0;
    return CypHmacSha1(mac, &len, reinterpret_cast<const unsigned char *>("Hi There"), 8, key.data(), 20) == mac &&
           equals_hex(mac, len, "b617318655057264e28bc0b6fb378c8ef146be00");
}

bool pbkdf2_test() {
    unsigned char out[20];
    // The array has 5 bytes with its ending zero, so the salt length is passed as 4; 2 is the
    // iteration count and 20 the number of bytes to derive. Success is 1 here, not 0 as in the AES
    // calls.
    const unsigned char salt[] = "salt";
    return CypDeriveKey("password", 8, salt, 4, 2, out, 20) == 1 &&
           equals_hex(out, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
}

// The key is new on each run, so no signature can be written down to compare with; the test signs,
// verifies, then verifies again with a changed digest.
bool rsa_sign_verify_test() {
    std::unique_ptr<RSA, decltype(&CypRsaFree)> key(CypRsaNew(), CypRsaFree);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
    if (!key || !e || !BN_set_word(e.get(), RSA_F4) || !RSA_generate_key_ex(key.get(), 2048, e.get(), nullptr))
        return false;
    unsigned char digest[32];
    CypSha256(digest, nullptr, "abc", 3);
    std::vector<unsigned char> sig(static_cast<size_t>(CypRsaSize(key.get())));
    uint32_t sig_len = 0;
    // An RSA signature is as long as the modulus: 2048 bits give 256 bytes, which sig_len must
    // report.
    if (CypRsaSign(key.get(), NID_sha256, sig.data(), &sig_len, digest, 32) != 1 || sig_len != sig.size())
        return false;
    bool good = CypRsaVerify(key.get(), NID_sha256, digest, 32, sig.data(), sig_len) == 1;
    digest[0] ^= 1;
    // Exactly 0 is asked for, so any other error code fails the test just as an acceptance does.
    bool bad = CypRsaVerify(key.get(), NID_sha256, digest, 32, sig.data(), sig_len) == 0;
    return good && bad;
}

}  // namespace

void add_sym_selftests(std::vector<self_test> &tests) {
    tests.push_back(digest_test("SHA-1", CypSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"));
    tests.push_back(
        digest_test("SHA-256", CypSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    tests.push_back(digest_test("SHA-384", CypSha384,
                                "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
                                "8086072ba1e7cc2358baeca134c825a7"));
    // The 64-byte digests fill md in digest_test exactly; their 128 digits are two literals joined
    // into one string.
    tests.push_back(digest_test("SHA-512", CypSha512,
                                "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
    tests.push_back(
        digest_test("SHA3-256", CypSha3_256, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"));
    tests.push_back(digest_test("SHA3-384", CypSha3_384,
                                "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b2"
                                "98d88cea927ac7f539f1edf228376d25"));
    tests.push_back(digest_test("SHA3-512", CypSha3_512,
                                "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
                                "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"));
    tests.push_back({"AES-128 block (FIPS 197)", aes_block_test});
    tests.push_back({"AES-128-CBC (SP 800-38A)", aes_cbc_test});
    tests.push_back({"AES-256-ECB (SP 800-38A)", aes_ecb_test});
    tests.push_back({"HMAC-SHA1 (RFC 2202)", hmac_sha1_test});
    tests.push_back({"HMAC-SHA256 (RFC 4231)", hmac_sha256_test});
    tests.push_back({"PBKDF2-HMAC-SHA1 (RFC 6070)", pbkdf2_test});
    tests.push_back({"RSA-2048 sign/verify", rsa_sign_verify_test});
}

}  // namespace cx::cli
