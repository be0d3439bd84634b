// The NIST CAVP CTR_DRBG AES-256 vectors (derivation function, no prediction
// resistance) of the known-answer folder, as byte strings.
#pragma once

#include <string>
#include <vector>

#include "support/hex.h"

namespace cx::test {

struct CtrDrbgVector {
    std::string label;  // section and COUNT, for failure messages
    Bytes entropy, nonce, personalization;
    Bytes entropy_reseed, additional_reseed;
    Bytes additional_1, additional_2;
    Bytes returned_bits;
};

// Every case of ctr_drbg_aes256_df_pr_false.rsp; empty when the file is absent.
std::vector<CtrDrbgVector> load_ctr_drbg_vectors();

// Runs one vector (instantiate, reseed, generate, generate) on a fresh state
// with every input and the output at offset off from a 16-byte boundary;
// gtest failures name the vector. evp_path tells where the state's key
// ran.
void check_ctr_drbg_vector(const CtrDrbgVector &v, size_t off, bool *evp_path);

}  // namespace cx::test
