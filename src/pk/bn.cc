#include <openssl/bn.h>

#include "cxcrypt.h"

extern "C" BIGNUM *CypBnBinToBn(BIGNUM *target, const unsigned char *bytes, int32_t len) noexcept {
    return BN_bin2bn(bytes, len, target);
}

extern "C" int32_t CypBnBnToBin(const BIGNUM *bn, unsigned char *out) noexcept { return BN_bn2bin(bn, out); }

// A null number has no bits; OpenSSL would read through the pointer.
extern "C" int32_t CypBnNumBits(const BIGNUM *bn) noexcept { return bn != nullptr ? BN_num_bits(bn) : 0; }

extern "C" int32_t CypBnNumBytes(const BIGNUM *bn) noexcept { return (CypBnNumBits(bn) + 7) / 8; }
