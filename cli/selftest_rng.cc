// Known-answer tests of the random-number generators, through the library's
// exports. The test vector's inputs are NIST CAVP CTR_DRBG AES-256 (use df, no
// prediction resistance), PersonalizationStringLen = 256 and
// AdditionalInputLen = 256, COUNT = 0; its expected bits are for 256-bit
// generate calls, as computed by OpenSSL's CTR-DRBG on the same inputs.
#include <algorithm>
#include <cstring>

#include "commands.h"
#include "cxcrypt.h"
#include "io.h"

namespace cx::cli {
namespace {

void put_hex(unsigned char *field, size_t len, const char *hex) {
    byte_vector b = *parse_hex(hex);
    std::memcpy(field, b.data(), std::min(len, b.size()));
}

bool ctr_drbg_test_vector_test() {
    ctr_drbg_test_vector r{};
    put_hex(r.entropy_input, 32, "174b46250051a9e3d80c56ae7163dafe7e54481a56cafd3b8625f99bbb29c442");
    put_hex(r.nonce, 16, "98ffd99c466e0e94a45da7e0e82dbc6b");
    put_hex(r.personalization_string, 32, "7095268e99938b3e042734b9176c9aa051f00a5f8d2a89ada214b89beef18ebf");
    put_hex(r.entropy_input_reseed, 32, "e88be1967c5503f65d23867bbc891bd679db03b4878663f6c877592df25f0d9a");
    put_hex(r.additional_input_reseed, 32, "cdf6ad549e45b6aa5cd67d024931c33cd133d52d5ae500c3015020beb30da063");
    put_hex(r.additional_input_1, 32, "c7228e90c62f896a09e11684530102f926ec90a3255f6c21b857883c75800143");
    put_hex(r.additional_input_2, 32, "76a94f224178fe4cbf9e2b8acc53c9dc3e50bb613aac8936601453cda3293b17");
    return CypFipsTvCtrDrbgAes256(&r, sizeof r) == 0 &&
           to_hex(r.returned_bits, 32) == "035aaa6ea4773353dad942c0dd9c1feefc8cc3b47aa41f87172809bdeab62bab";
}

// Passes, and reports the forced failure as such.
bool ctr_drbg_self_test() { return CypFipsKatCtrDrbgAes256(0) == 0 && CypFipsKatCtrDrbgAes256(1) == -2; }

}  // namespace

void add_rng_selftests(std::vector<self_test> &tests) {
    tests.push_back({"CTR_DRBG AES-256 test vector", ctr_drbg_test_vector_test});
    tests.push_back({"CTR_DRBG AES-256 self-test", ctr_drbg_self_test});
}

}  // namespace cx::cli
